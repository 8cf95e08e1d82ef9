#pragma once

#include "api/http_types.hpp"

#include <memory>

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

// The pages, the dashboard's records reader and the chart script, served from the copies loaded at start-up.
Response handle_page_dashboard(const Request& request, std::shared_ptr<state::AppState> state);
Response handle_page_settings(const Request& request, std::shared_ptr<state::AppState> state);
Response handle_page_about(const Request& request, std::shared_ptr<state::AppState> state);
Response handle_page_sources(const Request& request, std::shared_ptr<state::AppState> state);
Response handle_vendor_chart_js(const Request& request, std::shared_ptr<state::AppState> state);
Response handle_data_reader_js(const Request& request, std::shared_ptr<state::AppState> state);

// 404 "not found" for every path without a route.
Response handle_not_found();

} // namespace veloxa::api
