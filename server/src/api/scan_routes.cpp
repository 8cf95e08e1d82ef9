// The three routes of the sources page: start the scan job, poll its progress, and the sources report. They
// guard the job against a second start and compute the elapsed time; the work is the job's and the report's.
#include "api/scan_routes.hpp"

#include "api/records_query.hpp"
#include "api/reply.hpp"
#include "services/scan_job.hpp"
#include "api/sources_report.hpp"
#include "model/time_format.hpp"

namespace veloxa::api {

Response handle_api_scan_start(const Request&, std::shared_ptr<state::AppState> state)
{
    nlohmann::json reply = nlohmann::json::object();
    if (services::start_scan_job(std::move(state)) == services::ScanStart::already_running) {
        reply["ok"] = false;
        reply["running"] = true;
    } else {
        reply["ok"] = true;
        reply["started"] = true;
    }
    return json_response(reply);
}

// `?lang=en` asks for the phase and the log in English; without it they are in Chinese.
Response handle_api_scan_status(const Request& request, std::shared_ptr<state::AppState> state)
{
    services::ScanLanguage language = services::ScanLanguage::zh;
    for (const auto& [key, value] : decode_query_pairs(request.query))
        if (key == "lang")
            language = value == "en" ? services::ScanLanguage::en : services::ScanLanguage::zh;
    return json_response(services::scan_status_json(*state, model::now_ms(), language));
}

Response handle_api_sources(const Request&, std::shared_ptr<state::AppState> state)
{
    return build_sources_report(*state);
}

} // namespace veloxa::api
