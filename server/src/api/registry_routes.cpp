// The registry over HTTP: what discovery looks for (the seed merged with the user's overlay), which of it is
// on this machine, and the download of a newer registry into the overlay. Nothing is cached: every request
// reads the overlay and asks the file system afresh.
#include "api/registry_routes.hpp"

#include "services/registry_update.hpp"
#include "api/reply.hpp"
#include "discover/registry.hpp"

#include <sys/stat.h>

namespace veloxa::api {

namespace {

constexpr std::string_view registry_config_path = "~/.veloxa/registry.json";

bool exists_following_links(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Only paths that stay where they say are looked at; any other counts as missing.
bool any_path_exists(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        std::optional<std::string> expanded = discover::safe_registry_path(path);
        if (expanded && exists_following_links(*expanded))
            return true;
    }
    return false;
}

} // namespace

Response handle_api_registry(const Request&, std::shared_ptr<state::AppState>)
{
    const discover::Registry registry = discover::load_registry();
    const bool local_overlay = exists_following_links(discover::registry_overlay_path().string());

    nlohmann::json rows = nlohmann::json::array();
    std::uint64_t hits = 0;
    for (const model::RegEntry& entry : registry.sources) {
        const bool exists = any_path_exists(entry.paths);
        hits += exists ? 1 : 0;
        rows.push_back({{"name", entry.name}, {"paths", entry.paths}, {"note", entry.note}, {"exists", exists}});
    }

    const std::string default_url = discover::registry_url_from_env();
    return json_response({{"version", registry.version},
                          {"updated", registry.updated},
                          {"local_overlay", local_overlay},
                          {"config_path", registry_config_path},
                          {"source_url", registry.source_url.empty() ? default_url : registry.source_url},
                          {"fetched_from", registry.source_url},
                          {"default_url", default_url},
                          {"count", registry.sources.size()},
                          {"hits", hits},
                          {"sources", std::move(rows)}});
}

Response handle_api_registry_update(const Request& request, std::shared_ptr<state::AppState>)
{
    return json_response(services::update_registry(request.json_body));
}

} // namespace veloxa::api
