#pragma once

#include "model/agent_id.hpp"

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

namespace veloxa::model {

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

// Custom sources take the agent ids after the built-in assistants, as many as an 8-bit id leaves room for.
inline constexpr std::size_t max_custom_sources = custom_agent_count;

// Agent id of the source at `position` in the file: `first_custom_agent` + position, none from position
// `max_custom_sources` on (such a source would wrap onto the built-in ids, so it yields nothing).
std::optional<AgentId> agent_id_for_position(std::size_t position);

// Agent id of `sources[position]`: that of the first entry with the same `id`, disabled entries counted.
// None when `position` is out of range or `max_custom_sources` or later (such a source is never read, whatever
// its id).
std::optional<AgentId> custom_agent_id(const std::vector<CustomSource>& sources, std::size_t position);

// Why a source is not added to a file that already holds `max_custom_sources`.
std::string custom_sources_full_error();

// Puts `source` into `file`: in place of the first source with the same `id`, which keeps its position, or
// else at the end. False, with `file` unchanged, when it would go to a position without an agent id.
[[nodiscard]] bool put_custom_source(CustomFile& file, CustomSource source);

// HOME joined with ".veloxa/sources.json"; relative to the working directory when HOME is unset or not UTF-8.
std::filesystem::path custom_file_path();

// Reads the file afresh. Never fails: a missing, unreadable or invalid file gives the empty default
// (version 0, no sources, empty lists).
CustomFile load_custom_file();
CustomFile load_custom_file(const std::filesystem::path& file);

// The sources file as a writer finds it before changing it.
struct CustomFileForChange {
    enum class State {
        missing,    // no file (nor, on the way, a folder): the change starts from the empty default
        valid,      // `file` holds what it says
        invalid,    // a file that does not read as one: the empty default; the save keeps its text aside
        unreadable, // a file that is there and cannot be read: it must not be written over
    };
    State state = State::missing;
    CustomFile file;
    std::error_code error; // unreadable only: why it cannot be read
};

// Reads the file for a load-modify-save, telling a missing file from one that cannot be read.
CustomFileForChange load_custom_file_for_change();
CustomFileForChange load_custom_file_for_change(const std::filesystem::path& file);

// Decodes the text of a sources file; none when it is not a valid one.
std::optional<CustomFile> parse_custom_file(std::string_view text);

// The two-space indented text of the file, `version` first, no final line break.
std::string custom_file_to_text(const CustomFile& file);

// Writes the whole file atomically (temporary file in the same folder, fsync, rename), creating the folder
// first; a symbolic link there is followed and the file it leads to is replaced. A file that is there and
// cannot be read is never written over: its read error is returned. Returns the file-system error of the
// write, or an empty error code.
[[nodiscard]] std::error_code save_custom_file(const CustomFile& file);
[[nodiscard]] std::error_code save_custom_file(const CustomFile& file, const std::filesystem::path& path);

// Held around every load-modify-save of the sources file, so that two writers in this process never lose
// each other's change.
[[nodiscard]] std::unique_lock<std::mutex> lock_custom_file();

// A leading "~/" becomes HOME and "/" (HOME unset or not UTF-8 counts as empty); every other text is
// returned unchanged, a lone "~" and "~user/..." included.
std::string expand_tilde(std::string_view text);

// As `expand_tilde`, for a wildcard pattern: HOME is taken as literal text (its `*`, `?` and `[` escaped), so
// that the pattern matches nothing outside the home folder.
std::string expand_tilde_in_pattern(std::string_view pattern);

} // namespace veloxa::model
