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
// folder. The data folder is $VELOXA_DATA_DIR when set, else data_folder_beside() the running executable.
std::vector<std::filesystem::path> page_places(std::string_view name);

// The installed data folder for an executable at `executable`: Resources beside it when that exists (the
// Veloxa.app folder), else ../share/veloxa next to it when that exists, else the folder the build was
// configured to install into.
std::filesystem::path data_folder_beside(const std::filesystem::path& executable);

// The content of the first place holding `name` that can be read in full, else nothing.
std::optional<std::string> read_first_place(std::string_view name);

// The page `name` ("dashboard.html", ...), or the placeholder "<h1>Veloxa " name "</h1>". Never fails.
std::string load_page_text(std::string_view name);

} // namespace veloxa::state
