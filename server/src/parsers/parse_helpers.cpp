// Small pure helpers shared by every usage parser: JSON times, the one rule by which a JSON number becomes a
// token count, members of a JSON object, session keys and home-relative paths.
// Nothing here reports an error; what cannot be read gives no value or the text unchanged.
#include "parsers/parse_helpers.hpp"

#include "model/ascii.hpp"
#include "model/env.hpp"
#include "model/saturating.hpp"
#include "model/time_format.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <array>

namespace veloxa::parsers {

namespace {

// Above this a JSON time number is taken as milliseconds, at or below it as seconds.
constexpr double seconds_or_millis_threshold = 100000000000.0;

// A strict reader of "YYYY-MM-DDTHH:MM:SS[.fraction](+|-)HH[:]MM", the whole text consumed.
class TimeTextReader {
public:
    explicit TimeTextReader(std::string_view text) : text_(text) {}

    // Each step below consumes its part only when it matches, so one pass over the text decides
    // the result. For example, "10:00:00+02:00" gives 36000 local seconds minus 7200, which is
    // 28800 seconds after the start of that day.
    std::optional<std::int64_t> read()
    {
        const std::optional<std::int64_t> days = model::read_calendar_day(text_, pos_, model::DayDigits::fixed);
        unsigned hour = 0, minute = 0, second = 0;
        // The chain stops at the first part that does not match. The reader is used once, so where
        // `pos_` is left after a failure does not matter.
        if (!days || !literal('T') || !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':')
            || !digits(2, second))
            return std::nullopt;

        std::int64_t fraction_ms = 0;
        if (literal('.')) {
            // At least one digit; nanosecond precision, later digits read and dropped.
            std::size_t count = 0;
            std::int64_t nanoseconds = 0;
            while (pos_ < text_.size() && is_digit(text_[pos_])) {
                if (count < 9)
                    nanoseconds = nanoseconds * 10 + (text_[pos_] - '0');
                ++count;
                ++pos_;
            }
            if (count == 0)
                return std::nullopt;
            // Short fractions are padded to nine digits. For ".5", count is 1 and the value 5
            // becomes 500000000 ns, which is 500 ms.
            for (std::size_t i = count; i < 9; ++i)
                nanoseconds *= 10;
            // Integer division drops anything below a millisecond: ".1239" gives 123900000 ns and
            // then 123 ms.
            fraction_ms = nanoseconds / 1000000;
        }

        // An offset is required. Any "Z" was already rewritten as "+00:00" by `text_time_to_ms`,
        // so a text with no zone at all fails here.
        if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-'))
            return std::nullopt;
        const bool negative = text_[pos_] == '-';
        ++pos_;
        unsigned offset_hours = 0, offset_minutes = 0;
        if (!digits(2, offset_hours))
            return std::nullopt;
        // The colon is optional, so "+0530" and "+05:30" read the same.
        literal(':');
        if (!digits(2, offset_minutes) || pos_ != text_.size())
            return std::nullopt;

        // Ranges are checked only after the whole text has matched. A second of 60 is accepted and
        // simply adds 60 seconds.
        if (hour > 23 || minute > 59 || second > 60 || offset_hours > 23 || offset_minutes > 59)
            return std::nullopt;

        const std::int64_t offset_s = (std::int64_t{offset_hours} * 60 + offset_minutes) * 60;
        const std::int64_t local_s = *days * 86400 + (std::int64_t{hour} * 60 + minute) * 60 + second;
        // A negative offset means local time is behind UTC, so the offset is added: "-03:00" adds
        // 10800 seconds.
        const std::int64_t utc_s = negative ? local_s + offset_s : local_s - offset_s;
        return utc_s * 1000 + fraction_ms;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool digits(std::size_t count, unsigned& out)
    {
        // This compares against the bytes that remain, so the loop never indexes past the end. On
        // failure, `out` may hold a partial value while `pos_` does not move.
        if (text_.size() - pos_ < count)
            return false;
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (!is_digit(c))
                return false;
            out = out * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += count;
        return true;
    }

    bool literal(char c)
    {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// "~" followed by `rest`.
std::string tilde_and(std::string_view rest)
{
    std::string out;
    out.reserve(rest.size() + 1);
    out += '~';
    out.append(rest);
    return out;
}

} // namespace

// Numbers are widened to double before the seconds-or-milliseconds choice. 1.7e9 is taken as
// seconds and multiplied by 1000, while 1.7e12 is already milliseconds.
std::optional<std::int64_t> json_time_to_ms(const nlohmann::json& value)
{
    if (value.is_number()) {
        double number = 0;
        // Unsigned is tested first because nlohmann's `is_number_integer` is also true for
        // unsigned values. Reading those as `int64_t` would wrap large values.
        if (value.is_number_unsigned())
            number = static_cast<double>(value.get<std::uint64_t>());
        else if (value.is_number_integer())
            number = static_cast<double>(value.get<std::int64_t>());
        else
            number = value.get<double>();
        // A number exactly equal to the threshold is still treated as seconds.
        if (number > seconds_or_millis_threshold)
            return model::saturating_double_to_i64(number);
        return model::saturating_double_to_i64(number * 1000.0);
    }
    if (value.is_string())
        return text_time_to_ms(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::int64_t> text_time_to_ms(std::string_view text)
{
    // Every "Z" stands for "+00:00". Times are short: the text is rewritten on the stack.
    constexpr std::string_view utc = "+00:00";
    // Each "Z" grows by five bytes. "12:00:00Z" has 9 bytes and is rewritten into 14.
    const auto zs = static_cast<std::size_t>(std::count(text.begin(), text.end(), 'Z'));
    const std::size_t size = text.size() + zs * (utc.size() - 1);
    std::array<char, 64> small;
    std::string large;
    char* out = small.data();
    // Rewritten texts of up to 64 bytes stay in the array; only longer ones use the heap string.
    if (size > small.size()) {
        large.resize(size);
        out = large.data();
    }
    char* at = out;
    for (char c : text) {
        if (c == 'Z')
            at = std::copy(utc.begin(), utc.end(), at);
        else
            *at++ = c;
    }
    // The view covers exactly the `size` bytes written above, whichever buffer holds them.
    return TimeTextReader(std::string_view(out, size)).read();
}

std::optional<std::int64_t> count_of(const nlohmann::json& value)
{
    if (value.is_number_unsigned())
        return model::saturating_u64_to_i64(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // Any number that is not an integer goes through the double helper. `strict_count_of` rejects
    // such numbers instead.
    if (value.is_number_float())
        return model::saturating_double_to_i64(value.get<double>());
    return std::nullopt;
}

std::optional<std::int64_t> strict_count_of(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Unlike `count_of`, a value above the signed maximum gives nothing rather than a clamped
        // count.
        if (number > static_cast<std::uint64_t>(model::i64_max))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // Non-integer numbers, including ones like 3.0, give nothing here.
    return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    // The returned pointer points into `value`, so it stays valid only while that JSON is alive
    // and unchanged. The same holds for `string_member`.
    const auto& object = value.get_ref<const nlohmann::json::object_t&>();
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

const std::string* string_member(const nlohmann::json& value, std::string_view key)
{
    const nlohmann::json* found = member(value, key);
    if (found == nullptr || !found->is_string())
        return nullptr;
    return &found->get_ref<const std::string&>();
}

std::int64_t alias_count(const nlohmann::json& object, std::initializer_list<std::string_view> keys)
{
    // A member that is present but not a number does not stop the search. With {"a":"x","b":5} and
    // keys a, b, the result is 5. A numeric 0, however, is returned as it stands.
    for (std::string_view key : keys) {
        if (const nlohmann::json* found = member(object, key))
            if (auto count = count_of(*found))
                return *count;
    }
    return 0;
}

std::int64_t number_member(const nlohmann::json& value, std::string_view key)
{
    return alias_count(value, {key});
}

std::string short_session_key(std::string_view text)
{
    constexpr std::size_t key_length = 12;
    const std::string_view trimmed = trim_jsonl_suffix(text);
    // Only a dashed id takes the hexadecimal route. An undashed id falls through to the
    // first-characters rule.
    if (trimmed.find('-') != std::string_view::npos) {
        std::string hex;
        hex.reserve(trimmed.size());
        for (char c : trimmed)
            if (c != '-')
                hex += c;
        const auto is_hex_digit = [](char c) { return model::hex_digit_value(c) >= 0; };
        // For "…-0123456789ab", the result is "0123456789ab". With fewer than 12 digits or any
        // non-hex character, the trimmed text keeps its dashes and its first 12 characters are
        // used.
        if (hex.size() >= key_length && std::all_of(hex.begin(), hex.end(), is_hex_digit))
            return hex.substr(hex.size() - key_length);
    }
    return std::string(model::utf8_prefix(trimmed, key_length));
}

std::string display_path(std::string_view path)
{
    // The home directory is read on every call and not cached.
    const std::string home = model::home_dir();
    if (home.empty())
        return std::string(path);
    if (path == home)
        return "~";
    // The boundary test keeps home "/home/a" from matching "/home/ab/x", while "/home/a/x" becomes
    // "~/x".
    if (path.starts_with(home) && path.size() > home.size() && path[home.size()] == '/')
        return tilde_and(path.substr(home.size()));
    return std::string(path);
}

std::string home_to_tilde(std::string_view text)
{
    const std::string home = model::home_dir();
    if (text.starts_with(home))
        return tilde_and(text.substr(home.size()));
    return std::string(text);
}

std::string_view strip_file_scheme(std::string_view text)
{
    constexpr std::string_view scheme = "file://";
    if (text.starts_with(scheme))
        text.remove_prefix(scheme.size());
    return text;
}

std::string_view trim_jsonl_suffix(std::string_view text)
{
    constexpr std::string_view suffix = ".jsonl";
    // The loop removes repeated suffixes: "a.jsonl.jsonl" becomes "a".
    while (text.ends_with(suffix))
        text.remove_suffix(suffix.size());
    return text;
}

std::optional<std::size_t> find_workbuddy_marker(std::string_view text)
{
    // The position is the byte offset of the marker's leading dash.
    const std::size_t pos = text.find("-WorkBuddy-");
    if (pos == std::string_view::npos)
        return std::nullopt;
    return pos;
}

} // namespace veloxa::parsers
