// Small text helpers of discovery for naming what it found.

#include "discover/text_helpers.hpp"

namespace veloxa::discover {

std::string trim_dashes(std::string_view text)
{
    // "-" is one byte that never occurs inside a multi-byte UTF-8 sequence, so trimming bytes never cuts a
    // character.
    const std::size_t first = text.find_first_not_of('-');
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of('-');
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> tilde_prefixed(std::optional<std::string_view> rest)
{
    if (!rest)
        return std::nullopt;
    return "~" + std::string(*rest);
}

} // namespace veloxa::discover
