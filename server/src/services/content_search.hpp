#pragma once

#include "model/agent_id.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veloxa::services {

// Quoted JSON keys whose presence marks a file as a likely token-usage log.
inline constexpr std::array<std::string_view, 8> usage_markers = {
    "\"input\"",  "\"input_tokens\"", "\"prompt_tokens\"",     "\"usage\"",
    "\"tokens\"", "\"total_tokens\"", "\"completion_tokens\"", "\"cacheRead\"",
};

// Folders the search never enters or opens besides the built-in assistants' data folders: Veloxa's own and
// other known tools' data folders, then build, cache and browser-storage folders. Compared exactly.
inline constexpr std::array<std::string_view, 26> content_search_other_skip_names = {
    ".veloxa", "CodeBuddy", "Trae", "Cursor", "node_modules", ".git", "vendor", "dist", "build", "__pycache__",
    "Caches", "Cache", "GPUCache", "Code Cache", "DawnCache", "DawnGraphiteCache", "DawnWebGPUCache", "Crashpad",
    "blob_storage", "Service Worker", "Backups", "partitions", "CacheStorage", "Local Storage", "Session Storage",
    "IndexedDB",
};

// Every folder the search never enters or opens: the built-in assistants' data folders in id order, then the
// others above.
inline constexpr auto content_search_skip_names = [] {
    constexpr std::size_t builtin = [] {
        std::size_t count = 0;
        for (const model::BuiltinAgentFacts& agent : model::builtin_agent_facts)
            count += model::listed(agent.data_folders).size();
        return count;
    }();
    std::array<std::string_view, builtin + content_search_other_skip_names.size()> names{};
    std::size_t next = 0;
    for (const model::BuiltinAgentFacts& agent : model::builtin_agent_facts)
        for (std::string_view folder : model::listed(agent.data_folders))
            names[next++] = folder;
    for (std::string_view folder : content_search_other_skip_names)
        names[next++] = folder;
    return names;
}();

inline constexpr std::uint64_t content_search_max_visited = 40'000;
inline constexpr std::uint64_t content_search_max_hits = 60;
inline constexpr int content_search_max_depth = 4;
inline constexpr std::uint64_t content_search_max_file_bytes = 41'943'040;
inline constexpr std::int64_t content_search_max_age_ms = 3'888'000'000;
inline constexpr std::size_t content_search_head_bytes = 8192;
inline constexpr std::size_t content_search_results = 15;

// Walks the usual data folders under `home` for small, recently changed text files that hold the keys of
// token-usage JSON. `now_ms` is the wall clock. The result object: `ok` true, `candidates` (at most 15
// objects with `path`, `score`, `size`, `mtime_ms`, best first) and `visited`.
nlohmann::json content_search(const std::string& home, std::int64_t now_ms);

// The search under HOME now. Blocks: run it on the pool for blocking work.
nlohmann::json content_search_job();

} // namespace veloxa::services
