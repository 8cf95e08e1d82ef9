#pragma once

#include "api/http_types.hpp"
#include "ingest/agents.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

// At most this many of Antigravity's conversation databases are opened per report, the newest of all its
// folders together.
inline constexpr std::size_t antigravity_database_limit = 40;

// What the sources report finds in Antigravity's conversation databases: the token counts of its
// generations, summed (saturating) without turning them into records.
struct AntigravityProbe {
    std::uint64_t files = 0;       // entries named *.db
    std::uint64_t bytes = 0;       // their sizes
    std::uint64_t generations = 0; // blobs with a non-zero count
    std::int64_t prompt = 0;
    std::int64_t cached = 0;
    std::int64_t output = 0;
    std::string newest_id;       // the newest entry's name without its extension
    std::int64_t newest_ms = 0;  // its modification time
};

// Lists the conversation folders (the IDE's and the CLI's) and reads the newest databases found in them
// together (read-only, regular files only).
AntigravityProbe probe_antigravity(const std::vector<std::filesystem::path>& folders);

// Antigravity's conversation folders: the fixed part of each of its patterns.
std::vector<std::filesystem::path> antigravity_folders(const std::vector<ingest::SourceGlobs>& globs);

// The probe's members of the Antigravity row: files, bytes, generations, candidate, newest.
nlohmann::json antigravity_probe_json(const AntigravityProbe& probe);

// What one agent id has in the reader's offset map and the record list.
struct SourceCounts {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0; // offsets consumed, not file sizes
    std::uint64_t records = 0;
};

// Everything a built-in row is made from, gathered before any row is built.
struct ReportContext {
    std::vector<ingest::SourceGlobs> globs;
    std::string home;
    std::array<SourceCounts, 256> counts{}; // by agent id
    nlohmann::json antigravity;             // antigravity_probe_json
    std::vector<std::filesystem::path> antigravity_folders; // its conversation folders
};

// The text before the first "*", without trailing "/", cut at its last "/": ~/.claude/projects/*/x gives
// ~/.claude and ~/logs/app/usage-* gives ~/logs/app.
std::string pattern_base_directory(std::string_view pattern);

// The row of built-in agent `agent`: counts, patterns and their base directories (with OpenCode's database
// and Antigravity's probe in place of their transcript patterns' figures).
nlohmann::json location_stats(const ReportContext& context, model::AgentId agent, std::string_view name);

// The eight stores of other tools that the server knows of and does not read, each with whether it is here.
nlohmann::json skipped_store_rows(const std::string& home);

// The SourcesReport object: `sources` (the built-in rows, then one per custom source) and `probes`. Copies
// what it needs under the locks and reads the disk after letting them go.
nlohmann::json sources_report(state::AppState& state);

// The reply of GET /api/sources.
Response build_sources_report(state::AppState& state);

} // namespace veloxa::api
