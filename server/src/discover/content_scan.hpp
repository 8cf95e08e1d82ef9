#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veloxa::discover {

// Where tools commonly keep logs and state, relative to the home folder.
inline constexpr std::array<std::string_view, 6> CONTENT_ROOTS = {
    ".local/state", ".local/share", ".config", "Library/Logs", "Library/Application Support", ".cache",
};

// Files opened over all roots, and at least per root.
inline constexpr std::uint64_t content_scan_total_budget = 40'000;
inline constexpr std::uint64_t content_scan_min_root_budget = 3000;

enum class ScanMode {
    normal, // the fixed roots; groups under a known root are marked covered
    blind,  // also every hidden folder of the home folder, and nothing counts as known
};

// The files opened for each of `root_count` roots.
std::uint64_t content_scan_budget(std::size_t root_count);

// The usage groups found by content alone under the standard folders of the home folder, most parsed
// lines first: JSON objects with `group`, `files`, `lines`, `bytes`, `sample`, `example`, `location` and
// `covered`.
std::vector<nlohmann::json> content_scan(ScanMode mode);

} // namespace veloxa::discover
