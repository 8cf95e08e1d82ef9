#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veloxa::parsers {

// The names that parsers take from a transcript's path, as texts (invalid UTF-8 replaced by U+FFFD). Each is
// none when the path has no such component or it is not a name (the root, "." or "..").

// The last component of `path`.
std::optional<std::string> name_of(const std::filesystem::path& path);
// The name of the folder that holds the file.
std::optional<std::string> parent_name(const std::filesystem::path& path);
// The name of the folder above that one.
std::optional<std::string> grandparent_name(const std::filesystem::path& path);
// The component after the last one named `folder` (as "projects" in `<base>/projects/<project>/...`), when
// a component follows it.
std::optional<std::string> component_after(const std::filesystem::path& path, std::string_view folder);

// The first `count` characters of `text` (all of it when it is shorter).
std::string first_chars(std::string_view text, std::size_t count);

} // namespace veloxa::parsers
