#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace veloxa::parsers {

// A JSON time as milliseconds since the epoch: a number of seconds (or of milliseconds above 1e11), or an
// RFC 3339 text with a UTC offset. Nothing for any other value.
std::optional<std::int64_t> json_time_to_ms(const nlohmann::json& value);

// `json_time_to_ms` of a JSON text.
std::optional<std::int64_t> text_time_to_ms(std::string_view text);

// The count rule: an integer as is (above the signed 64-bit maximum: saturated), a double truncated toward
// zero and saturated; nothing for every value that is not a number.
std::optional<std::int64_t> count_of(const nlohmann::json& value);

// The strict variant: only integers inside the signed 64-bit range count.
std::optional<std::int64_t> strict_count_of(const nlohmann::json& value);

// The first of `keys` whose member of `object` is a number, read by the count rule; 0 when none is (also
// when `object` is not an object).
std::int64_t alias_count(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

// `alias_count` with one key.
std::int64_t number_member(const nlohmann::json& value, std::string_view key);

// The member `key` of `value` when `value` is an object and that member is a text.
const std::string* string_member(const nlohmann::json& value, std::string_view key);

// The member `key` of `value` when `value` is an object and has it (whatever its kind).
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// Counts add as plain two's-complement 64-bit sums that wrap on overflow; the store clamps them later.
inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// A short key for a session identifier: the last 12 hexadecimal digits of a dashed hexadecimal id, else
// the first 12 characters.
std::string short_session_key(std::string_view text);

// `path` with the home directory shown as "~", only where home ends at a "/" or at the end.
std::string display_path(std::string_view path);

// `text` with a leading home-directory prefix replaced by "~" (no boundary test).
std::string home_to_tilde(std::string_view text);

// `text` without one leading "file://".
std::string_view strip_file_scheme(std::string_view text);

// `text` without every trailing ".jsonl".
std::string_view trim_jsonl_suffix(std::string_view text);

// Byte position of the first "-WorkBuddy-" in `text`.
std::optional<std::size_t> find_workbuddy_marker(std::string_view text);

} // namespace veloxa::parsers
