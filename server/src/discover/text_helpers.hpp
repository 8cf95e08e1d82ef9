#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veloxa::discover {

// `text` without its leading and trailing runs of "-"; inner dashes stay.
std::string trim_dashes(std::string_view text);

// "~" followed by `rest` (the part of a path after the home folder, beginning with its "/"), or none.
std::optional<std::string> tilde_prefixed(std::optional<std::string_view> rest);

} // namespace veloxa::discover
