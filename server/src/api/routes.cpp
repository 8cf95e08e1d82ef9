// The server's route table: one row per method and path. Paths match exactly; the router answers 405 for a
// known path asked with another method and 404 for every path that is not listed. Only the pages may be
// opened by a link from another web site.
#include "api/routes.hpp"

#include "api/custom_routes.hpp"
#include "api/event_stream.hpp"
#include "api/registry_routes.hpp"
#include "api/scan_routes.hpp"
#include "api/static_routes.hpp"
#include "api/usage_routes.hpp"

namespace veloxa::api {

// Builds a fresh table on each call, which the Router takes by value and keeps. Each method and
// path is a string_view over a string literal, so they stay valid for the whole program.
std::vector<Route> make_route_table()
{
    // Fields a row leaves out take the Route defaults: no body, the I/O thread, and refused from
    // other sites. A row that names a BodyKind must also spell out RunOn before it. Row order
    // matters: dispatch takes the first row matching the path and method, and builds the 405 Allow
    // header in table order, adding HEAD after each GET. For example, a PUT to /api/custom gets
    // "allow: GET, HEAD, POST". JSON rows only reach their handler with a JSON content type and a
    // body nesting at most 128 levels.
    return {
        {"GET", "/api/data", handle_api_data, BodyKind::none, RunOn::blocking_pool},
        {"GET", "/api/records", handle_api_records},
        {"GET", "/api/live", handle_api_live},
        {"GET", "/api/stream", handle_api_stream},
        {"GET", "/api/sources", handle_api_sources, BodyKind::none, RunOn::blocking_pool},
        {"GET", "/api/custom", handle_api_custom_list, BodyKind::none, RunOn::blocking_pool},
        {"POST", "/api/custom", handle_api_custom_save, BodyKind::json, RunOn::blocking_pool},
        {"POST", "/api/custom/validate", handle_api_custom_validate, BodyKind::json, RunOn::blocking_pool},
        {"GET", "/api/custom/probe", handle_api_custom_probe_get, BodyKind::none, RunOn::blocking_pool},
        {"POST", "/api/custom/probe", handle_api_custom_probe_post, BodyKind::json, RunOn::blocking_pool},
        {"POST", "/api/custom/remove", handle_api_custom_remove, BodyKind::json, RunOn::blocking_pool},
        {"POST", "/api/custom/discover", handle_api_custom_discover, BodyKind::none, RunOn::blocking_pool},
        {"GET", "/api/custom/find", handle_api_custom_find, BodyKind::none, RunOn::blocking_pool},
        {"GET", "/api/registry", handle_api_registry, BodyKind::none, RunOn::blocking_pool},
        {"POST", "/api/registry/update", handle_api_registry_update, BodyKind::json, RunOn::blocking_pool},
        {"POST", "/api/rescan", handle_api_rescan, BodyKind::none, RunOn::blocking_pool},
        {"POST", "/api/scan/start", handle_api_scan_start},
        {"GET", "/api/scan/status", handle_api_scan_status},
        {"GET", "/api/settings", handle_api_settings_get},
        {"POST", "/api/settings", handle_api_settings_post, BodyKind::json, RunOn::blocking_pool},
        {"GET", "/settings", handle_page_settings, BodyKind::none, RunOn::io_thread, FromOtherSites::navigation},
        {"GET", "/about", handle_page_about, BodyKind::none, RunOn::io_thread, FromOtherSites::navigation},
        {"GET", "/sources", handle_page_sources, BodyKind::none, RunOn::io_thread, FromOtherSites::navigation},
        {"GET", "/vendor/chart.umd.min.js", handle_vendor_chart_js},
        {"GET", "/data_reader.js", handle_data_reader_js},
        {"GET", "/", handle_page_dashboard, BodyKind::none, RunOn::io_thread, FromOtherSites::navigation},
    };
}

} // namespace veloxa::api
