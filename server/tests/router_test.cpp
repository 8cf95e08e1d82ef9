/*
 * Exercises the HTTP router without a socket: requests are built in memory, dispatched, and either
 * answered at once by the dispatch or run through the work it hands back. The tests check that
 * every row of the route table is reached only by its registered method and only under a Host, and
 * any Origin, that name this server on the test port. They also check that requests the browser
 * marks as cross-site reach only pages opened by navigation, and what content type, cache and
 * framing headers pages, scripts and unknown paths get. The remaining tests cover how JSON bodies
 * are checked for content type, syntax and depth, and the form of JSON replies.
 */
#include "api/router.hpp"

#include "api/reply.hpp"
#include "api/routes.hpp"
#include "model/ascii.hpp"
#include "state/app_state.hpp"

#include <gtest/gtest.h>

using namespace veloxa::api;

namespace {

// The port every accepted Host and Origin must name; the cases using 8738 rely on a port one off
// it being refused.
constexpr std::uint16_t port = 8737;

// Builds a request the way a parser would: the path is the target before the first '?', the query
// what follows it, and no query is set without a '?'. For example, "/about?x=1" gives path
// "/about" and query "x=1". A Host naming this server always comes first, so tests can make a
// request foreign by rewriting headers[0], and the extra headers follow it.
Request make(std::string method, std::string target, std::vector<Header> extra = {})
{
    Request request;
    request.method = std::move(method);
    request.target = target;
    auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos)
        request.query = target.substr(question + 1);
    request.headers.push_back({"Host", "127.0.0.1:8737"});
    for (auto& header : extra)
        request.headers.push_back(std::move(header));
    return request;
}

// Each page gets a short, distinct body so the static-content cases can tell which page was
// served; the chart script is kept in assets under chart_asset_key rather than in a field of its
// own.
std::shared_ptr<veloxa::state::AppState> pages_state()
{
    auto state = std::make_shared<veloxa::state::AppState>();
    state->dashboard_page = "<p>dash</p>";
    state->settings_page = "<p>settings</p>";
    state->about_page = "<p>about</p>";
    state->sources_page = "<p>sources</p>";
    state->data_reader_script = "onmessage = read;";
    state->assets.emplace(veloxa::state::chart_asset_key, "chart();");
    return state;
}

// A dispatch carries either an immediate reply (refusals, 405, body errors) or work for the
// handler; returning whichever applies lets tests check the final response the same way in both
// cases.
Response run(const Router& router, Request request)
{
    Dispatch dispatch = router.dispatch(std::move(request));
    if (dispatch.reply)
        return *dispatch.reply;
    return dispatch.work();
}

std::string header_of(const Response& response, std::string_view name)
{
    for (const auto& header : response.headers)
        if (veloxa::model::equals_ignoring_ascii_case(header.name, name))
            return header.value;
    return "<none>";
}

// The table is built twice: one copy is walked here while the other is handed to the router.
TEST(Router, EveryRowIsReachedByItsMethodOnlyAndOnlyFromThisServer)
{
    const auto table = make_route_table();
    Router router(make_route_table(), pages_state(), port);
    for (const auto& route : table) {
        SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
        Request request = make(std::string(route.method), std::string(route.path));
        // JSON routes get a content type and the body "{}" so the dispatch is not stopped by the
        // body checks and must hand back work.
        if (route.body == BodyKind::json) {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = "{}";
        }
        // The request is passed as a copy because it is reused below as the base of the foreign
        // and cross-origin variants.
        Dispatch dispatch = router.dispatch(request);
        EXPECT_FALSE(dispatch.reply.has_value());
        EXPECT_TRUE(dispatch.work);

        // A method the path does not register gets 405 with the registered ones, never the fallback.
        Request wrong = make("DELETE", std::string(route.path));
        // DELETE is registered on no path in the table, so every row must answer 405, and its
        // Allow header must name the row's own method.
        Response refused = run(router, wrong);
        EXPECT_EQ(refused.status, 405u);
        EXPECT_NE(header_of(refused, "allow").find(route.method), std::string::npos);

        // Another host, or a page of another origin, is refused before the route runs.
        Request foreign = request;
        // headers[0] is the Host that make always puts first.
        foreign.headers[0].value = "evil.example:8737";
        EXPECT_EQ(run(router, foreign).status, 403u);
        Request cross = request;
        cross.headers.push_back({"Origin", "http://evil.example"});
        EXPECT_EQ(run(router, cross).status, 403u);
    }
}

TEST(Router, StaticContentAndFallback)
{
    Router router(make_route_table(), pages_state(), port);
    struct Case {
        std::string target;
        unsigned status;
        std::string content_type;
        std::string body;
    };
    // Only exact paths match: a trailing slash or an ".html" suffix falls to the plain-text 404,
    // while a query string leaves the match unchanged.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<p>dash</p>"},
        {"/?lang=en", 200, "text/html; charset=utf-8", "<p>dash</p>"},
        {"/settings", 200, "text/html; charset=utf-8", "<p>settings</p>"},
        {"/about", 200, "text/html; charset=utf-8", "<p>about</p>"},
        {"/sources", 200, "text/html; charset=utf-8", "<p>sources</p>"},
        {"/vendor/chart.umd.min.js", 200, "application/javascript; charset=utf-8", "chart();"},
        {"/data_reader.js", 200, "application/javascript; charset=utf-8", "onmessage = read;"},
        {"/index.html", 404, "text/plain; charset=utf-8", "not found"},
        {"/settings.html", 404, "text/plain; charset=utf-8", "not found"},
        {"/api/live/", 404, "text/plain; charset=utf-8", "not found"},
        {"/about/", 404, "text/plain; charset=utf-8", "not found"},
        {"", 404, "text/plain; charset=utf-8", "not found"},
    };
    for (const auto& c : cases) {
        Response response = run(router, make("GET", c.target));
        EXPECT_EQ(response.status, c.status) << c.target;
        EXPECT_EQ(header_of(response, "content-type"), c.content_type) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
    }
    Response page = run(router, make("GET", "/"));
    // Only the vendored chart script may be cached, for a day (86400 seconds); the pages and the
    // records reader are sent without a cache header.
    EXPECT_EQ(header_of(page, "cache-control"), "<none>") << "pages carry no cache header";
    Response script = run(router, make("GET", "/vendor/chart.umd.min.js"));
    EXPECT_EQ(header_of(script, "cache-control"), "public, max-age=86400");
    EXPECT_EQ(header_of(run(router, make("GET", "/data_reader.js")), "cache-control"), "<none>")
        << "the records reader belongs to this build's dashboard, as the page does";
}

TEST(Router, PagesAndTheChartScriptMayOnlyBeFramedByThisOrigin)
{
    Router router(make_route_table(), pages_state(), port);
    // Both scripts and every page get SAMEORIGIN plus a policy that starts by denying everything
    // and ends by allowing framing only by this origin.
    for (const char* target : {"/", "/settings", "/about", "/sources", "/vendor/chart.umd.min.js", "/data_reader.js"}) {
        SCOPED_TRACE(target);
        Response response = run(router, make("GET", target));
        EXPECT_EQ(header_of(response, "x-frame-options"), "SAMEORIGIN");
        const std::string policy = header_of(response, "content-security-policy");
        EXPECT_TRUE(policy.starts_with("default-src 'none'; ")) << policy;
        EXPECT_TRUE(policy.ends_with("; frame-ancestors 'self'")) << policy;
    }
    // Pages without inline scripts allow scripts of this server only.
    EXPECT_EQ(header_of(run(router, make("GET", "/about")), "content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'");
    // The records reader runs as a worker under the policy it is served with: it may load and ask for nothing.
    EXPECT_EQ(header_of(run(router, make("GET", "/data_reader.js")), "content-security-policy"),
              "default-src 'none'; frame-ancestors 'self'");
}

TEST(Router, MissingOrEmptyScriptsAre404)
{
    // Covers both the asset being absent from the map and present but empty; each gives the same
    // 404 text.
    for (bool present : {false, true}) {
        auto state = pages_state();
        state->assets.clear();
        if (present)
            state->assets.emplace(veloxa::state::chart_asset_key, "");
        Router router(make_route_table(), state, port);
        Response response = run(router, make("GET", "/vendor/chart.umd.min.js"));
        EXPECT_EQ(response.status, 404u);
        EXPECT_EQ(response.body, "chart.umd.min.js missing from this build");
    }
    auto state = pages_state();
    state->data_reader_script.clear();
    Router router(make_route_table(), state, port);
    Response response = run(router, make("GET", "/data_reader.js"));
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, "data_reader.js missing from this build");
}

TEST(Router, HeadIsServedByGetAndWrongMethodGets405)
{
    Router router(make_route_table(), pages_state(), port);
    // HEAD is routed to the GET handler, so the work still produces the page body.
    Dispatch head = router.dispatch(make("HEAD", "/about"));
    ASSERT_FALSE(head.reply);
    EXPECT_EQ(head.work().body, "<p>about</p>");

    Response post = run(router, make("POST", "/"));
    EXPECT_EQ(post.status, 405u);
    // A GET-only path advertises HEAD as well, since HEAD is served by GET.
    EXPECT_EQ(header_of(post, "allow"), "GET, HEAD");
}

TEST(Router, TwoMethodsOnOnePath)
{
    auto answer = [](std::string text) {
        return [text](const Request&, std::shared_ptr<veloxa::state::AppState>) { return text_response(200, text); };
    };
    // A private table puts two methods on one path; the Allow header then lists both, with HEAD,
    // in the order "GET, HEAD, POST".
    std::vector<Route> routes = {
        {"GET", "/api/x", answer("get")},
        {"POST", "/api/x", answer("post"), BodyKind::json, RunOn::blocking_pool},
    };
    Router router(routes, pages_state(), port);
    EXPECT_EQ(run(router, make("GET", "/api/x")).body, "get");
    // A lowercase content-type header name is accepted, but the empty body is rejected with 400
    // before any work is handed back.
    Dispatch post = router.dispatch(make("POST", "/api/x", {{"content-type", "application/json"}}));
    // An empty body is not a JSON document.
    ASSERT_TRUE(post.reply);
    EXPECT_EQ(post.reply->status, 400u);
    Response wrong = run(router, make("PUT", "/api/x"));
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(header_of(wrong, "allow"), "GET, HEAD, POST");
}

TEST(Router, JsonBodies)
{
    // The echo sends back the parsed body, so the reply shows how it was parsed and written again:
    // object keys come out sorted, "b","a" becoming "a","b".
    auto echo = [](const Request& request, std::shared_ptr<veloxa::state::AppState>) {
        return json_response(request.json_body);
    };
    Router router({{"POST", "/api/echo", echo, BodyKind::json}}, pages_state(), port);
    // The nesting limit is 128: 128 open brackets parse, 129 fail, and 500 brackets inside a
    // string are text, not nesting.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string deep_bad = std::string(129, '[') + std::string(129, ']');
    const std::string deep_in_string = "\"" + std::string(500, '[') + "\"";
    struct Case {
        std::string content_type; // empty: no header
        std::string body;
        unsigned status;
        std::string body_start;
    };
    // The content type is matched ignoring case and any parameters after ';', and a "+json" suffix
    // is accepted, but "application/jsonx" is not; a missing header gives 415 as well.
    const Case cases[] = {
        {"application/json", R"({"b":1,"a":[true,null]})", 200, R"({"a":[true,null],"b":1})"},
        {"Application/JSON; charset=utf-8", "[1]", 200, "[1]"},
        {"application/merge-patch+json", "2", 200, "2"},
        {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "{\"a\":", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "{} x", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "\"\xff\"", 400, "Failed to parse the request body as JSON: "},
        {"application/json", deep_ok, 200, "[[[["},
        {"application/json", deep_bad, 400, "Failed to parse the request body as JSON: nesting deeper than 128"},
        {"application/json", deep_in_string, 200, "\"[[["},
    };
    for (const auto& c : cases) {
        std::vector<Header> headers;
        if (!c.content_type.empty())
            headers.push_back({"Content-Type", c.content_type});
        Request request = make("POST", "/api/echo", headers);
        request.body = c.body;
        Response response = run(router, request);
        // Only the first 40 characters of the body are printed, since the deep cases are hundreds
        // of bytes long.
        EXPECT_EQ(response.status, c.status) << c.body.substr(0, 40);
        EXPECT_TRUE(response.body.starts_with(c.body_start)) << response.body;
    }
    // The reason follows the fixed text.
    Request broken = make("POST", "/api/echo", {{"Content-Type", "application/json"}});
    broken.body = "{\"a\":";
    EXPECT_GT(run(router, broken).body.size(), std::string("Failed to parse the request body as JSON: ").size());
}

TEST(Router, HostAndOriginChecks)
{
    Router router(make_route_table(), pages_state(), port);
    struct Case {
        std::vector<Header> headers;
        unsigned status;
    };
    // Host must be a single header naming a loopback name in any case with port 8737; an Origin,
    // when sent, must be http with the same port. A missing Host or a foreign one gives 403, but a
    // duplicate Host gives 400 even when both name this server.
    const Case cases[] = {
        {{{"Host", "127.0.0.1:8737"}}, 200},
        {{{"Host", "localhost:8737"}}, 200},
        {{{"Host", "LOCALHOST:8737"}}, 200},
        {{{"Host", "[::1]:8737"}}, 200},
        {{{"Host", "127.0.0.1:8737"}, {"Origin", "http://127.0.0.1:8737"}}, 200},
        {{{"Host", "127.0.0.1:8737"}, {"Origin", "http://localhost:8737"}}, 200},
        {{}, 403},
        {{{"Host", "127.0.0.1"}}, 403},
        {{{"Host", "127.0.0.1:8738"}}, 403},
        {{{"Host", "attacker.example:8737"}}, 403},
        {{{"Host", "127.0.0.1:8737"}, {"Origin", "http://attacker.example"}}, 403},
        {{{"Host", "127.0.0.1:8737"}, {"Origin", "null"}}, 403},
        {{{"Host", "127.0.0.1:8737"}, {"Origin", "http://127.0.0.1:8738"}}, 403},
        {{{"Host", "127.0.0.1:8737"}, {"Origin", "https://127.0.0.1:8737"}}, 403},
        // Two Host headers are a malformed request, even when both name this server.
        {{{"Host", "127.0.0.1:8737"}, {"host", "127.0.0.1:8737"}}, 400},
        {{{"Host", "127.0.0.1:8737"}, {"Host", "attacker.example:8737"}}, 400},
        {{{"Host", "attacker.example:8737"}, {"Host", "127.0.0.1:8737"}}, 400},
    };
    for (const auto& c : cases) {
        Request request = make("GET", "/about");
        // Replaces all headers, the Host from make included, so the missing-Host case really sends
        // none.
        request.headers = c.headers;
        Response response = run(router, request);
        EXPECT_EQ(response.status, c.status) << (c.headers.empty() ? "no host" : c.headers.back().value);
        if (c.status != 200) {
            EXPECT_EQ(header_of(response, "content-type"), "text/plain; charset=utf-8");
        }
    }
    // An unknown path from a foreign host is refused too, not answered 404.
    Request foreign = make("GET", "/nowhere");
    foreign.headers[0].value = "evil.example";
    EXPECT_EQ(run(router, foreign).status, 403u);
}

// A page elsewhere makes the browser send requests without an Origin (an image's or a script's address);
// the browser still marks them as another site's. They reach nothing but a page opened in a tab of its own.
TEST(Router, RequestsMarkedAsFromAnotherSiteOnlyOpenPages)
{
    // refusal runs the checks alone; each case asks it and dispatch, and their verdicts must
    // agree.
    Router router(make_route_table(), pages_state(), port);
    struct Case {
        const char* method;
        const char* target;
        std::vector<Header> marks;
        unsigned status;
    };
    const Header cross{"Sec-Fetch-Site", "cross-site"};
    const Header same_site{"Sec-Fetch-Site", "same-site"};
    const Header navigate{"Sec-Fetch-Mode", "navigate"};
    const Header no_cors{"Sec-Fetch-Mode", "no-cors"};
    // Sec-Fetch-Site is matched ignoring case and surrounding spaces (" Cross-Site "), as is the
    // mode ("NAVIGATE"). A cross-site or same-site mark passes only for a navigation to a page:
    // the same marks aimed at an API route, an iframe destination or an unknown path are refused.
    const Case cases[] = {
        // No mark (the app, curl) and marks of this server's own pages or of the user's own typing: served.
        {"GET", "/api/data", {}, 200},
        {"GET", "/api/data", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, 200},
        {"GET", "/api/live", {{"Sec-Fetch-Site", "none"}, navigate}, 200},
        {"GET", "/", {{"Sec-Fetch-Site", "none"}, navigate, {"Sec-Fetch-Dest", "document"}}, 200},
        // Another site's image, script, fetch or form: refused on every route, pages and unknown paths too.
        {"GET", "/api/custom/probe?name=x", {cross, no_cors, {"Sec-Fetch-Dest", "image"}}, 403},
        {"GET", "/api/data", {cross, no_cors, {"Sec-Fetch-Dest", "script"}}, 403},
        {"GET", "/api/data", {same_site, {"Sec-Fetch-Mode", "cors"}}, 403},
        {"GET", "/api/live", {{"sec-fetch-site", " Cross-Site "}}, 403},
        {"POST", "/api/rescan", {cross, navigate, {"Sec-Fetch-Dest", "document"}}, 403},
        {"GET", "/api/data", {cross, navigate, {"Sec-Fetch-Dest", "document"}}, 403},
        {"GET", "/vendor/chart.umd.min.js", {cross, no_cors, {"Sec-Fetch-Dest", "script"}}, 403},
        {"GET", "/about", {cross, no_cors}, 403},
        {"GET", "/about", {cross, navigate, {"Sec-Fetch-Dest", "iframe"}}, 403},
        {"GET", "/nowhere", {cross, navigate}, 403},
        // A link from another site opens a page.
        {"GET", "/", {cross, navigate, {"Sec-Fetch-Dest", "document"}}, 200},
        {"GET", "/settings", {same_site, navigate}, 200},
        {"HEAD", "/sources", {cross, navigate, {"Sec-Fetch-Dest", "document"}}, 200},
        {"GET", "/about?x=1", {cross, {"Sec-Fetch-Mode", "NAVIGATE"}, {"Sec-Fetch-Dest", "document"}}, 200},
    };
    for (const Case& c : cases) {
        std::string marks;
        for (const Header& mark : c.marks)
            marks += " " + mark.name + ": " + mark.value;
        SCOPED_TRACE(std::string(c.method) + " " + c.target + marks);
        Request request = make(c.method, c.target, c.marks);
        EXPECT_EQ(router.refusal(request).has_value(), c.status == 403);
        Dispatch dispatch = router.dispatch(request);
        // A refusal must come back as the reply with no work at all, so the handler never runs for
        // it.
        if (c.status == 403) {
            ASSERT_TRUE(dispatch.reply);
            EXPECT_FALSE(dispatch.work) << "a refused request must not reach its handler";
            EXPECT_EQ(dispatch.reply->status, 403u);
            EXPECT_EQ(dispatch.reply->body, "forbidden: cross-site request");
            EXPECT_EQ(header_of(*dispatch.reply, "content-type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_FALSE(dispatch.reply);
        }
    }
}

// json_response sends exactly two headers, in order, with caching forbidden, and writes object
// keys sorted; error_json_text wraps its message in an "error" field and escapes its quotes.
TEST(Reply, JsonReplyFormAndErrorText)
{
    nlohmann::json value = nlohmann::json::object();
    value["ok"] = true;
    value["files_reset"] = 2;
    Response response = json_response(value);
    EXPECT_EQ(response.status, 200u);
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0].name, "content-type");
    EXPECT_EQ(response.headers[0].value, "application/json; charset=utf-8");
    EXPECT_EQ(response.headers[1].name, "cache-control");
    EXPECT_EQ(response.headers[1].value, "no-store");
    EXPECT_EQ(response.body, R"({"files_reset":2,"ok":true})");

    EXPECT_EQ(error_json_text(R"(bad "day")"), R"({"error":"bad \"day\""})");
}

} // namespace
