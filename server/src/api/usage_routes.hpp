#pragma once

#include <memory>

#include "api/http_types.hpp"

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

// GET /api/live: burn over the last minute and ten seconds, today's totals, ages and the settings.
Response handle_api_live(const Request& request, std::shared_ptr<state::AppState> state);

// GET /api/data: every in-memory record with the assistants' names, written piece by piece from a snapshot
// of the list as the reply is sent; with `since` and/or `before` in the query only those of since <= t <
// before (400 for a bad bound).
Response handle_api_data(const Request& request, std::shared_ptr<state::AppState> state);

// GET /api/records: filtered, sorted and paged records (400 for a bad query string or day).
Response handle_api_records(const Request& request, std::shared_ptr<state::AppState> state);

// GET and POST /api/settings: the display settings; a change is stored under "prefs" and then kept in
// memory. One the store refuses is not made: the reply gives the settings in force and the `error`.
Response handle_api_settings_get(const Request& request, std::shared_ptr<state::AppState> state);
Response handle_api_settings_post(const Request& request, std::shared_ptr<state::AppState> state);

// POST /api/rescan: every transcript is read again from its start; runs on the blocking pool because it
// waits for a running ingest pass.
Response handle_api_rescan(const Request& request, std::shared_ptr<state::AppState> state);

} // namespace veloxa::api
