// Pages and scripts come from memory: start-up read them once (or put a placeholder page in place of a
// missing one), so serving them touches no disk. All carry headers that keep other sites from framing them,
// and their content security policy.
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

Response script_response(const std::string& script, std::string_view policy, std::string_view cache)
{
    Response response;
    response.headers = {{"content-type", "application/javascript; charset=utf-8"}};
    if (!cache.empty())
        response.headers.push_back({"cache-control", std::string(cache)});
    response.headers.push_back({"content-security-policy", std::string(policy)});
    response.headers.push_back({"x-frame-options", std::string(frame_options)});
    response.body = script;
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
    return script_response(asset->second, script_security_policy(), "public, max-age=86400");
}

// Not kept by the browser's cache, like the pages: it belongs to the dashboard of this very build. As a
// worker it runs under the policy it is served with, which lets it load and ask for nothing.
Response handle_data_reader_js(const Request&, std::shared_ptr<state::AppState> state)
{
    if (state->data_reader_script.empty())
        return text_response(404, "data_reader.js missing from this build");
    return script_response(state->data_reader_script, script_security_policy(), "");
}

Response handle_not_found() { return text_response(404, "not found"); }

} // namespace veloxa::api
