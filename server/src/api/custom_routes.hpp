#pragma once

#include "api/http_types.hpp"
#include "services/shared_discovery.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

// GET /api/custom: the custom sources in file order with their agent ids and how much of them was read.
Response handle_api_custom_list(const Request& request, std::shared_ptr<state::AppState> state);

// POST /api/custom: checks the source of the body, then adds it or replaces the one with the same id in
// place; what was read from every source stays.
Response handle_api_custom_save(const Request& request, std::shared_ptr<state::AppState> state);

// POST /api/custom/validate: the check's report of the body, nothing written.
Response handle_api_custom_validate(const Request& request, std::shared_ptr<state::AppState> state);

// POST /api/custom/remove: removes every source with the body's id and remembers the id as removed. Their
// own stored records and offsets go; those of the sources after them move to their new agent ids.
Response handle_api_custom_remove(const Request& request, std::shared_ptr<state::AppState> state);

// GET /api/custom/probe?name=: the search by product name, nothing written.
Response handle_api_custom_probe_get(const Request& request, std::shared_ptr<state::AppState> state);

// POST /api/custom/probe: the probe by product name, which adds the best find as a source.
Response handle_api_custom_probe_post(const Request& request, std::shared_ptr<state::AppState> state);

// POST /api/custom/discover: three-tier discovery with adding switched on, awaited at most 120 s.
Response handle_api_custom_discover(const Request& request, std::shared_ptr<state::AppState> state);

// GET /api/custom/find: the content search for usage files.
Response handle_api_custom_find(const Request& request, std::shared_ptr<state::AppState> state);

// How long POST /api/custom/discover waits for its run.
inline constexpr std::chrono::seconds custom_discover_bound{120};

// What the discover route runs: the real discovery and bound in the server, a stand-in and a short bound in
// tests.
struct CustomDiscoverOptions {
    std::chrono::milliseconds bound = custom_discover_bound;
    services::DiscoveryJob discover;
};

// The work of POST /api/custom/discover with `options`.
Response discover_custom_sources(const CustomDiscoverOptions& options);

// What the search of GET /api/custom/probe runs for a name: the search by product name in the server, a
// stand-in in tests.
using NameSearchJob = std::function<nlohmann::json(std::string_view name)>;

// The work of GET /api/custom/probe with `search`. A search that fails answers `ok` false with the reason
// "the search failed".
Response search_custom_source_by_name(const Request& request, const NameSearchJob& search);

// The id of a saved source without one: the name lower-cased (full Unicode mapping), every character but an
// ASCII letter or digit as "-", outer dashes trimmed; "custom" when nothing is left.
std::string custom_source_id_from_name(std::string_view name);

} // namespace veloxa::api
