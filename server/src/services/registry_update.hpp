#pragma once

#include "services/curl_fetch.hpp"
#include "discover/registry.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::services {

// How long an update waits for its download.
inline constexpr std::chrono::seconds registry_fetch_deadline{20};

// What an update runs: the real values in the server, a fake downloader and a short wait in tests.
struct RegistryUpdateOptions {
    std::string curl = std::string(curl_program);
    std::chrono::milliseconds deadline = registry_fetch_deadline;
};

// The registry of an overlay text; none when there is no text or it does not decode.
std::optional<discover::Registry> parse_registry_opt(const std::optional<std::string>& text);

// `registry` when there is one, else `fallback`.
discover::Registry registry_or_default(std::optional<discover::Registry> registry, discover::Registry fallback);

// False when the first entry of `list` with the same name (ASCII case folded) has the same paths in the same
// order and the same note; true otherwise, also when no name matches.
bool entry_absent_from(const std::vector<model::RegEntry>& list, const model::RegEntry& entry);

// Keeps, in order, the entries of `entries` that are absent from `others`.
void retain_entries_absent_from(std::vector<model::RegEntry>& entries,
                                const std::vector<model::RegEntry>& others);

// Downloads a registry (address from the body's `url`, the overlay's `source_url` or VELOXA_REGISTRY_URL),
// merges its entries into ~/.veloxa/registry.json, drops what the seed already says and writes the overlay.
// The reply object: `ok` with `added`, `total`, `updated`, or `ok` false with `error`. Blocks: run it on the
// pool for blocking work.
nlohmann::json update_registry(const nlohmann::json& body, const RegistryUpdateOptions& options = {});

} // namespace veloxa::services
