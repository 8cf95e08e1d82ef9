#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veloxa::parsers {

// Deepest nesting of arrays and objects accepted in one transcript line.
inline constexpr std::size_t json_nesting_limit = 128;

// The members of a transcript line that a parser reads: a member named here is kept, and when it is an
// object and `members` is not empty, only the members named there are kept of it (an empty `members` keeps
// the member whole); when it is an array, the same holds for each of its elements.
struct MemberFilter {
    constexpr MemberFilter() = default;
    constexpr MemberFilter(std::string_view member_name, std::span<const MemberFilter> named_inside);

    std::string_view name;
    std::span<const MemberFilter> members;
    // Worked out once, when the filter is made: how many entries `read_json_members` fills for `members`,
    // and the length, first and last byte of `name` (member_name_tag), which tell most other names from it.
    std::size_t entries_inside = 0;
    std::uint32_t name_tag = 0;
};

// What a member name's length, first and last byte give: equal for equal names.
constexpr std::uint32_t member_name_tag(std::string_view name)
{
    if (name.empty())
        return 0;
    return static_cast<std::uint32_t>(name.size() & 0xffff) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name.front())) << 8 |
           static_cast<unsigned char>(name.back());
}

// One transcript line as a JSON value: one value, then only white space (space, tab, LF, CR). Nothing
// when it is not JSON, nests deeper than json_nesting_limit, or carries anything else. With `members`, a
// line that is an object keeps only the members named there; the rest of the line is checked exactly as
// when it is built (so the same lines are refused), but costs no memory.
std::optional<nlohmann::json> parse_json_line(std::string_view line, std::span<const MemberFilter> members = {});

// One member named by a filter, as `read_json_members` finds it.
struct MemberValue {
    enum class Kind : std::uint8_t { absent, null, object, text, number, boolean, other };
    Kind kind = Kind::absent;
    bool truth = false;    // Kind::boolean: which one
    std::string_view text; // Kind::text: the decoded text (it views the line, or `decoded` when it held escapes)
    nlohmann::json number; // Kind::number: the number as parse_json_line builds it
    std::string decoded;

    MemberValue() = default;
    MemberValue(const MemberValue&) = delete; // `text` may view `decoded`
    MemberValue& operator=(const MemberValue&) = delete;
};

// How many entries `read_json_members` fills for `members`: one per member named, at every depth.
constexpr std::size_t member_value_count(std::span<const MemberFilter> members)
{
    std::size_t count = 0;
    for (const MemberFilter& member : members)
        count += 1 + member.entries_inside;
    return count;
}

constexpr MemberFilter::MemberFilter(std::string_view member_name, std::span<const MemberFilter> named_inside)
    : name(member_name), members(named_inside), entries_inside(member_value_count(named_inside)),
      name_tag(member_name_tag(member_name))
{
}

// The members that `members` names of one transcript line, read with the same reader and the same checks as
// parse_json_line, but without building any value: `values` holds member_value_count(members) entries, each
// member's own entry followed by those of the members named inside it. A member that occurs more than once
// is taken as its last occurrence (with the named members of that one only); a member named inside another
// is absent unless that other is an object. False when parse_json_line refuses the line; then `values` says
// nothing.
bool read_json_members(std::string_view line, std::span<const MemberFilter> members, std::span<MemberValue> values);

// The same entries, taken from a value that parse_json_line built (texts view `value`).
void take_json_members(const nlohmann::json& value, std::span<const MemberFilter> members,
                       std::span<MemberValue> values);

} // namespace veloxa::parsers
