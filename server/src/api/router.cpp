// Dispatches a request to its route: exact path first (the query is not part of it), then the method. A
// known path with another method gets 405 with the methods it has; an unknown path gets the fallback. Before
// any of that, requests that do not name this server as their host, that come from another web origin, or
// that the browser marks as sent by another site are refused, so a web page elsewhere cannot drive the API
// through the user's browser, not even by an image or script address that sends no Origin. A link from
// elsewhere may still open a page.
#include "api/router.hpp"

#include "api/reply.hpp"
#include "api/static_routes.hpp"
#include "model/ascii.hpp"
#include "model/error.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace veloxa::api {

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the reason is what follows.
std::string parse_reason(std::string_view text)
{
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string_view::npos)
            text.remove_prefix(close + 2);
    }
    return std::string(text);
}

// Whether a browser marked the request as sent by a page of another site ("same-site" is another port or
// name of this machine). Clients that send no such mark (the app, curl) are not browsers.
bool from_other_site(const Request& request)
{
    const auto site = request.header("sec-fetch-site");
    if (!site)
        return false;
    const std::string text = model::ascii_lower(trim(*site));
    return text == "cross-site" || text == "same-site";
}

// Whether the request opens a page in a browser tab or window of its own: a navigation, not into a frame.
bool is_top_level_navigation(const Request& request)
{
    const auto mode = request.header("sec-fetch-mode");
    if (!mode || model::ascii_lower(trim(*mode)) != "navigate")
        return false;
    const auto destination = request.header("sec-fetch-dest");
    return !destination || model::ascii_lower(trim(*destination)) == "document";
}

} // namespace

bool is_json_content_type(std::string_view content_type)
{
    std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
    std::string type = model::ascii_lower(essence);
    if (type == "application/json")
        return true;
    constexpr std::string_view prefix = "application/";
    constexpr std::string_view suffix = "+json";
    return type.size() > prefix.size() + suffix.size() && type.starts_with(prefix) && type.ends_with(suffix);
}

bool json_nesting_exceeds(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Router::Router(std::vector<Route> routes, std::shared_ptr<state::AppState> state, std::uint16_t port)
    : routes_(std::move(routes))
    , state_(std::move(state))
    , port_(port)
{
}

std::optional<Response> Router::refusal(const Request& request) const
{
    const std::string port = std::to_string(port_);
    // With two Host headers, which one names the server is a guess; proxies and the server could disagree.
    const auto hosts = std::count_if(request.headers.begin(), request.headers.end(),
                                     [](const Header& header) { return model::equals_ignoring_ascii_case(header.name, "host"); });
    if (hosts > 1)
        return text_response(400, "bad request: more than one Host header");
    auto host = request.header("host");
    std::string host_text = host ? model::ascii_lower(trim(*host)) : std::string();
    if (host_text != "127.0.0.1:" + port && host_text != "localhost:" + port && host_text != "[::1]:" + port)
        return text_response(403, "forbidden: unknown host");
    if (auto origin = request.header("origin")) {
        std::string origin_text = model::ascii_lower(trim(*origin));
        if (origin_text != "http://127.0.0.1:" + port && origin_text != "http://localhost:" + port)
            return text_response(403, "forbidden: cross-origin request");
    }
    if (from_other_site(request)) {
        const bool head = request.method == "HEAD";
        const bool page = is_top_level_navigation(request) &&
                          std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
                              return route.other_sites == FromOtherSites::navigation && route.path == request.path &&
                                     (route.method == request.method || (head && route.method == "GET"));
                          });
        if (!page)
            return text_response(403, "forbidden: cross-site request");
    }
    return std::nullopt;
}

Dispatch Router::dispatch(Request request) const
{
    Dispatch result;
    if (auto refused = refusal(request)) {
        result.reply = std::move(*refused);
        return result;
    }

    const bool head = request.method == "HEAD";
    const Route* found = nullptr;
    bool path_known = false;
    std::string allow;
    for (const auto& route : routes_) {
        if (route.path != request.path)
            continue;
        path_known = true;
        if (!allow.empty())
            allow += ", ";
        allow += route.method;
        if (route.method == "GET")
            allow += ", HEAD";
        if (!found && (route.method == request.method || (head && route.method == "GET")))
            found = &route;
    }
    if (!found) {
        if (path_known) {
            Response reply = text_response(405, "method not allowed");
            reply.headers.push_back({"allow", allow});
            result.reply = std::move(reply);
        } else {
            result.reply = handle_not_found();
        }
        return result;
    }

    if (found->body == BodyKind::json) {
        auto content_type = request.header("content-type");
        if (!content_type || !is_json_content_type(*content_type)) {
            result.reply = text_response(415, "Expected request with `Content-Type: application/json`");
            return result;
        }
        if (json_nesting_exceeds(request.body, max_json_depth)) {
            result.reply = text_response(400, "Failed to parse the request body as JSON: nesting deeper than " +
                                                  std::to_string(max_json_depth) + " levels");
            return result;
        }
        model::Result<nlohmann::json> parsed = model::result_of([&] { return nlohmann::json::parse(request.body); });
        if (!parsed) {
            result.reply = text_response(400, "Failed to parse the request body as JSON: " +
                                                  parse_reason(parsed.error().message));
            return result;
        }
        request.json_body = std::move(*parsed);
    }

    result.run_on = found->run_on;
    result.work = [handler = found->handler, state = state_, request = std::move(request)]() {
        return handler(request, state);
    };
    return result;
}

} // namespace veloxa::api
