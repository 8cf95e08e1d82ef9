#pragma once

#include "api/http_types.hpp"

#include <memory>

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

// POST /api/scan/start: starts the scan job unless one runs ({"ok":true,"started":true}, else
// {"ok":false,"running":true}); the body is ignored and the route does not wait for the job.
Response handle_api_scan_start(const Request& request, std::shared_ptr<state::AppState> state);

// GET /api/scan/status: the job's phase, log, report, files reset, the records now in memory and the
// elapsed seconds; the phase and log in English with `lang=en`, else in Chinese.
Response handle_api_scan_status(const Request& request, std::shared_ptr<state::AppState> state);

// GET /api/sources: the sources report. It reads directories and databases: run it on the blocking pool.
Response handle_api_sources(const Request& request, std::shared_ptr<state::AppState> state);

} // namespace veloxa::api
