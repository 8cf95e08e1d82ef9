#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veloxa::discover {

// `text` without its leading and trailing runs of "-"; inner dashes stay.
std::string trim_dashes(std::string_view text);

// "~" followed by `rest` (the part of a path after the home folder, beginning with its "/"), or none.
std::optional<std::string> tilde_prefixed(std::optional<std::string_view> rest);

// A file's path cut into the pieces a pattern for it and its numbered siblings is made of: the folder, the
// name before its extension, the extension (empty when none; a leading "." starts no extension) and the name
// without its trailing counter and the "-", "." or "_" before it ("run-12" -> "run").
struct NumberedName {
    std::string parent;
    std::string stem;
    std::string ext;
    std::string cut;
};
NumberedName split_numbered_name(const std::string& path);

} // namespace veloxa::discover
