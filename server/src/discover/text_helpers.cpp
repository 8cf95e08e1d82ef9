// Small text helpers of discovery for naming what it found.

#include "discover/text_helpers.hpp"

namespace veloxa::discover {

std::string trim_dashes(std::string_view text) { return std::string(text); }

std::optional<std::string> tilde_prefixed(std::optional<std::string_view> rest)
{
    if (!rest)
        return std::nullopt;
    return "~" + std::string(*rest);
}

} // namespace veloxa::discover
