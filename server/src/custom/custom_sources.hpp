#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veloxa::custom {

// One user-defined or discovered usage source, members in the order the file writes them.
struct CustomSource {
    std::string id;
    std::string name;
    bool enabled = true;
    std::string path;   // absolute or `~/` glob pattern
    std::string format; // "custom": counts at the dotted paths of `fields`; anything else: the token-count finder
    std::map<std::string, std::string> fields;

    bool operator==(const CustomSource&) const = default;
};

// The whole of ~/.veloxa/sources.json.
struct CustomFile {
    std::uint32_t version = 0; // 0 only for the default of a missing or invalid file; a file without it reads 1
    std::vector<CustomSource> sources;
    std::vector<std::string> removed;    // ids the user removed; discovery never adds them again
    std::vector<std::string> discovered; // ids that discovery added

    bool operator==(const CustomFile&) const = default;
};

// Custom sources take the agent ids after the ten built-in assistants; an 8-bit id leaves room for 246.
inline constexpr std::uint8_t first_custom_agent_id = 10;
inline constexpr std::size_t max_custom_sources = 246;

// Agent id of the source at `position` in the file: 10 + position, none from position 246 on (such a source
// would wrap onto the built-in ids, so it yields nothing).
std::optional<std::uint8_t> agent_id_for_position(std::size_t position);

// Agent id of `sources[position]`: that of the first entry with the same `id`, disabled entries counted.
// None when `position` is out of range or that first entry lies at 246 or later.
std::optional<std::uint8_t> custom_agent_id(const std::vector<CustomSource>& sources, std::size_t position);

// HOME joined with ".veloxa/sources.json"; relative to the working directory when HOME is unset or not UTF-8.
std::filesystem::path custom_file_path();

// Reads the file afresh. Never fails: a missing, unreadable or invalid file gives the empty default
// (version 0, no sources, empty lists).
CustomFile load_custom_file();
CustomFile load_custom_file(const std::filesystem::path& file);

// Decodes the text of a sources file; none when it is not a valid one.
std::optional<CustomFile> parse_custom_file(std::string_view text);

// The two-space indented text of the file, `version` first, no final line break.
std::string custom_file_to_text(const CustomFile& file);

// Writes the whole file atomically (temporary file in the same folder, fsync, rename), creating the folder
// first. Returns the file-system error of the write, or an empty error code.
[[nodiscard]] std::error_code save_custom_file(const CustomFile& file);
[[nodiscard]] std::error_code save_custom_file(const CustomFile& file, const std::filesystem::path& path);

// Held around every load-modify-save of the sources file, so that two writers in this process never lose
// each other's change.
[[nodiscard]] std::unique_lock<std::mutex> lock_custom_file();

// A leading "~/" becomes HOME and "/" (HOME unset or not UTF-8 counts as empty); every other text is
// returned unchanged, a lone "~" and "~user/..." included.
std::string expand_tilde(std::string_view text);

} // namespace veloxa::custom
