#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::state {

// Pages and assets larger than this are not read (a page is a few hundred kilobytes at most).
inline constexpr std::size_t max_page_bytes = 32 * 1024 * 1024;

// The places a page or asset is looked for, in order: ~/.veloxa/, the working directory, the installed data
// folder. The data folder is $VELOXA_DATA_DIR when set, else ../share/veloxa next to the executable when it
// exists, else the folder the build was configured to install into.
std::vector<std::filesystem::path> page_places(std::string_view name);

// The whole content of `path` when it is a regular file of at most `max_bytes`; nothing otherwise.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The content of the first place holding `name` that can be read in full, else nothing.
std::optional<std::string> read_first_place(std::string_view name);

// The page `name` ("dashboard.html", ...), or the placeholder "<h1>Veloxa " name "</h1>". Never fails.
std::string load_page_text(std::string_view name);

} // namespace veloxa::state
