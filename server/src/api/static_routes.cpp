// Pages and the chart script come from memory: start-up read them once (or put a placeholder page in place
// of a missing one), so serving them touches no disk.
#include "api/static_routes.hpp"

#include "api/reply.hpp"
#include "state/app_state.hpp"

namespace veloxa::api {

Response handle_page_dashboard(const Request&, std::shared_ptr<state::AppState> state)
{
    return page_response(state->dashboard_page);
}

Response handle_page_settings(const Request&, std::shared_ptr<state::AppState> state)
{
    return page_response(state->settings_page);
}

Response handle_page_about(const Request&, std::shared_ptr<state::AppState> state)
{
    return page_response(state->about_page);
}

Response handle_page_sources(const Request&, std::shared_ptr<state::AppState> state)
{
    return page_response(state->sources_page);
}

Response handle_vendor_chart_js(const Request&, std::shared_ptr<state::AppState> state)
{
    auto asset = state->assets.find(state::chart_asset_key);
    if (asset == state->assets.end() || asset->second.empty())
        return text_response(404, "chart.umd.min.js missing from this build");
    Response response;
    response.headers = {{"content-type", "application/javascript; charset=utf-8"},
                        {"cache-control", "public, max-age=86400"}};
    response.body = asset->second;
    return response;
}

Response handle_not_found() { return text_response(404, "not found"); }

} // namespace veloxa::api
