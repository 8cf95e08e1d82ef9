#pragma once

#include "discover/candidate_group.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::discover {

// Limits of one walk.
inline constexpr int candidate_max_depth = 6;                      // the root is depth 0
inline constexpr std::uint64_t candidate_max_directories = 20'000; // listings tried, failed ones included
inline constexpr std::uint64_t candidate_max_file_bytes = 62'914'560;
inline constexpr std::int64_t candidate_max_age_ms = 10'368'000'000; // 120 days
inline constexpr std::size_t candidate_sample_bytes = 65'536;

// Files opened by the registry and name tiers for one directory.
inline constexpr std::uint64_t tier_scan_budget = 4000;

// Walks `root` breadth first and groups the recent JSON-line files whose first 64 KiB hold usage lines,
// opening at most about `budget` files. Most parsed lines first. Never fails: what cannot be read is
// passed over.
std::vector<CandidateGroup> scan_dir_candidates(std::string_view root, std::uint64_t budget);

// The name of the group that the file at `path`, found under `root`, belongs to.
std::string candidate_group_name(std::string_view root, std::string_view path);

// The parsed usage lines of a file's first bytes, and the counts of its first one as {cached, input,
// output} (null when there is none). Lines are read by ingest's own line reader, so a line counts here
// only when ingest would read it too.
struct SampledLines {
    std::uint64_t lines = 0;
    nlohmann::json sample;
};
SampledLines count_usage_lines(std::string_view bytes, const std::string& path, std::int64_t mtime_ms);

} // namespace veloxa::discover
