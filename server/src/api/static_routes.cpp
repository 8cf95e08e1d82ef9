// Pages and the chart script come from memory: start-up read them once (or put a placeholder page in place
// of a missing one), so serving them touches no disk. Both carry headers that keep other sites from
// framing them, and pages their content security policy.
#include "api/static_routes.hpp"

#include "api/page_policy.hpp"
#include "api/reply.hpp"
#include "state/app_state.hpp"

namespace veloxa::api {

namespace {

constexpr std::string_view frame_options = "SAMEORIGIN";

Response secured_page(const std::string& page)
{
    Response response = page_response(page);
    response.headers.push_back({"content-security-policy", page_security_policy(page)});
    response.headers.push_back({"x-frame-options", std::string(frame_options)});
    return response;
}

} // namespace

Response handle_page_dashboard(const Request&, std::shared_ptr<state::AppState> state)
{
    return secured_page(state->dashboard_page);
}

Response handle_page_settings(const Request&, std::shared_ptr<state::AppState> state)
{
    return secured_page(state->settings_page);
}

Response handle_page_about(const Request&, std::shared_ptr<state::AppState> state)
{
    return secured_page(state->about_page);
}

Response handle_page_sources(const Request&, std::shared_ptr<state::AppState> state)
{
    return secured_page(state->sources_page);
}

Response handle_vendor_chart_js(const Request&, std::shared_ptr<state::AppState> state)
{
    auto asset = state->assets.find(state::chart_asset_key);
    if (asset == state->assets.end() || asset->second.empty())
        return text_response(404, "chart.umd.min.js missing from this build");
    Response response;
    response.headers = {{"content-type", "application/javascript; charset=utf-8"},
                        {"cache-control", "public, max-age=86400"},
                        {"content-security-policy", std::string(script_security_policy())},
                        {"x-frame-options", std::string(frame_options)}};
    response.body = asset->second;
    return response;
}

Response handle_not_found() { return text_response(404, "not found"); }

} // namespace veloxa::api
