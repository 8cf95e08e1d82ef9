#pragma once

#include "api/http_types.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

using Handler = std::function<Response(const Request&, std::shared_ptr<state::AppState>)>;

// What a route reads from the request body.
enum class BodyKind {
    none,
    json, // a JSON document with a JSON content type; the router parses it into Request::json_body
};

// Where the handler runs: on the connection's I/O thread (it must not block), or on the pool for blocking
// work (disk walks, downloads, waits on long jobs).
enum class RunOn {
    io_thread,
    blocking_pool,
};

// What a request that a browser marks as sent by another web site may reach: nothing, or, for a page, a
// top-level navigation to it (a link followed from elsewhere, an address typed).
enum class FromOtherSites {
    refused,
    navigation,
};

struct Route {
    std::string_view method;
    std::string_view path;
    Handler handler;
    BodyKind body = BodyKind::none;
    RunOn run_on = RunOn::io_thread;
    FromOtherSites other_sites = FromOtherSites::refused;
};

// JSON bodies are refused when they nest arrays and objects deeper than this.
inline constexpr std::size_t max_json_depth = 128;
// Request bodies are read up to this size.
inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

// What the router made of a request: either a reply already (refusal, 404, 405, a bad body), or the route's
// handler bound to the request, to run where `run_on` says. A HEAD request is served by the GET handler;
// the HTTP layer leaves out the body of whatever reply it gets.
struct Dispatch {
    std::optional<Response> reply;
    std::function<Response()> work;
    RunOn run_on = RunOn::io_thread;
};

class Router {
public:
    // `port` is the port the listener actually bound; the Host and Origin checks compare with it.
    Router(std::vector<Route> routes, std::shared_ptr<state::AppState> state, std::uint16_t port);

    // The refusal for `request`, if it must be refused: a host other than this server, another web origin,
    // or a browser's mark that another site sent it (`Sec-Fetch-Site`), unless it navigates to a page. Safe
    // to call on headers alone.
    std::optional<Response> refusal(const Request& request) const;

    // Matches the exact path (query excluded), then the method; parses a JSON body where the route takes one.
    Dispatch dispatch(Request request) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
    std::shared_ptr<state::AppState> state_;
    std::uint16_t port_;
};

// Whether a content type names JSON: application/json or application/<x>+json, parameters ignored.
bool is_json_content_type(std::string_view content_type);

// Whether `text` nests arrays and objects deeper than `limit` (strings are stepped over).
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

} // namespace veloxa::api
