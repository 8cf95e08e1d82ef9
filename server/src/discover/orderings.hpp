#pragma once

#include "discover/candidate_group.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veloxa::discover {

// A file's modification time: whole seconds since the epoch (negative before 1970) and nanoseconds.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The modification time of `path`, following symbolic links; nothing when it cannot be examined.
std::optional<FileTime> file_mtime(const std::string& path);

// Groups of one walk, most parsed lines first.
void sort_candidates_desc(std::vector<CandidateGroup>& groups);

// JSON objects by their member `parsed_lines` / `lines`, largest first; objects without an unsigned
// integer there go last. Both keep the order of equals.
void sort_sources_by_parsed_lines_desc(std::vector<nlohmann::json>& sources);
void sort_sources_by_lines_desc(std::vector<nlohmann::json>& sources);

// Paths oldest first by modification time; paths without a readable time come first.
void sort_paths_by_mtime(std::vector<std::string>& paths);

// The unsigned integer held by `value[member]`, when `value` is an object and the member holds one.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, const char* member);

} // namespace veloxa::discover
