#pragma once

#include "api/http_types.hpp"

#include <memory>

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

// GET /api/registry: the merged registry, and for each entry whether any of its paths exists here.
Response handle_api_registry(const Request& request, std::shared_ptr<state::AppState> state);

// POST /api/registry/update: downloads a registry into the overlay (the body's `url`, else the stored or
// the default address).
Response handle_api_registry_update(const Request& request, std::shared_ptr<state::AppState> state);

} // namespace veloxa::api
