// Small text helpers of discovery for naming what it found: the dashes trimmed from the ends of an id made
// from a name, a path under the home folder written with "~", and a file's name split into its folder, stem
// and extension, with the stem also cut before a trailing counter, so that numbered siblings
// (session-1.jsonl, session-2.jsonl) can be named by one pattern.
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

NumberedName split_numbered_name(const std::string& path)
{
    NumberedName name;
    std::size_t slash = path.rfind('/');
    name.parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);

    std::size_t dot = last.rfind('.');
    bool has_ext = dot != std::string::npos && dot != 0;
    name.stem = has_ext ? last.substr(0, dot) : last;
    name.ext = has_ext ? last.substr(dot + 1) : std::string();

    name.cut = name.stem;
    while (!name.cut.empty() && name.cut.back() >= '0' && name.cut.back() <= '9')
        name.cut.pop_back();
    while (!name.cut.empty() && (name.cut.back() == '-' || name.cut.back() == '.' || name.cut.back() == '_'))
        name.cut.pop_back();
    return name;
}

} // namespace veloxa::discover
