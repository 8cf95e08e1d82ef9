// Wall-clock texts and days of the server: local times in the process time zone, read through the C library's
// zone rules, and UTC marker times in RFC 3339, computed from the epoch with calendar arithmetic.
#include "model/time_format.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>

namespace veloxa::model {

namespace {

// Rounds the quotient toward minus infinity rather than toward zero, so a negative instant lands
// in the earlier unit: floor_div(-1, 1000) is -1, making the millisecond before the epoch part of
// second -1, where plain division would give 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Writes the sign first, then zeros until the digits reach `width`, then the digits; `width`
// counts digits only, so 987 at width 4 gives "0987" and -5 gives "-0005", and a value longer than
// `width` is written in full.
void append_padded(std::string& out, std::int64_t value, int width)
{
    std::array<char, 24> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value < 0 ? -value : value);
    (void)ec;
    if (value < 0)
        out.push_back('-');
    for (auto n = end - digits.data(); n < width; ++n)
        out.push_back('0');
    out.append(digits.data(), end);
}

// A run of one to `most` digits at `pos` into `out`, `pos` moved past it.
bool read_digit_run(std::string_view text, std::size_t& pos, std::size_t most, unsigned& out)
{
    // Reads at most `most` digits even when more follow, and fails only when no digit is there at
    // all; six digits stay below 1000000, so `value` cannot overflow.
    const std::size_t start = pos;
    const std::size_t stop = std::min(text.size(), start + most);
    unsigned value = 0;
    while (pos < stop && text[pos] >= '0' && text[pos] <= '9')
        value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
    out = value;
    return pos > start;
}

bool read_dash(std::string_view text, std::size_t& pos)
{
    if (pos >= text.size() || text[pos] != '-')
        return false;
    ++pos;
    return true;
}

constexpr std::int64_t day_seconds = 86'400;

// The local calendar day of second `seconds`; UTC's when the C library cannot convert it.
std::int64_t local_day_of_second(std::int64_t seconds)
{
    const auto when = static_cast<std::time_t>(seconds);
    std::tm fields{};
    // Year, month and day are taken from the broken-down local time and turned back into a day
    // count, so a day follows the zone's local midnights rather than UTC's.
    if (!localtime_r(&when, &fields))
        return floor_div(seconds, day_seconds);
    // tm_year is widened before 1900 is added, so a year near the int limit does not overflow.
    return days_from_civil(std::int64_t{fields.tm_year} + 1900, static_cast<unsigned>(fields.tm_mon) + 1,
                           static_cast<unsigned>(fields.tm_mday));
}

} // namespace

std::int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

unsigned days_in_month(std::int64_t year, unsigned month)
{
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // `month` must be 1 to 12 because it indexes the table; February alone depends on the
    // leap-year rule.
    return month == 2 && leap ? 29 : days[month - 1];
}

std::optional<std::int64_t> read_calendar_day(std::string_view text, std::size_t& pos, DayDigits digits)
{
    bool negative = false;
    unsigned year = 0, month = 0, day = 0;
    if (digits == DayDigits::fixed) {
        // "YYYY-MM-DD" read in place, since the time of every transcript line passes here.
        constexpr std::size_t length = 10;
        // The first test keeps `text.size() - pos` from wrapping when `pos` is already past the
        // end.
        if (pos > text.size() || text.size() - pos < length)
            return std::nullopt;
        const char* at = text.data() + pos;
        // Subtracting in unsigned arithmetic turns any byte below '0' into a huge number, so the
        // single `> 9` test rejects every non-digit on either side.
        const auto digit = [at](std::size_t k) { return static_cast<unsigned>(at[k]) - unsigned{'0'}; };
        for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
            if (digit(k) > 9)
                return std::nullopt;
        if (at[4] != '-' || at[7] != '-')
            return std::nullopt;
        year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
        month = digit(5) * 10 + digit(6);
        day = digit(8) * 10 + digit(9);
        pos += length;
    } else {
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
            negative = text[pos++] == '-';
        if (!read_digit_run(text, pos, 6, year) || !read_dash(text, pos) || !read_digit_run(text, pos, 2, month)
            || !read_dash(text, pos) || !read_digit_run(text, pos, 2, day))
            return std::nullopt;
    }

    const std::int64_t y = negative ? -std::int64_t{year} : std::int64_t{year};
    // The month is checked before days_in_month runs, since `||` stops early, so the table lookup
    // is only reached with a month of 1 to 12.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(y, month))
        return std::nullopt;
    return days_from_civil(y, month, day);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // Counts years from March, so a leap day falls at the end of its year. Traced for 1970-01-01:
    // year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    year -= month <= 2;
    const std::int64_t era = floor_div(year, 400);
    const auto yoe = static_cast<unsigned>(year - era * 400);
    // Day of the year from March 1: month 3 maps to 0 and January to 10, and (153 * m + 2) / 5
    // gives the days of the months before it.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Undoes the leap-day corrections to find the year within the 400-year era (146097 days), then
    // the March-based day and month, as in days_from_civil in reverse.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they move to the next
    // calendar year here.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

std::string format_local(std::int64_t ms, const char* pattern)
{
    const auto seconds = static_cast<std::time_t>(floor_div(ms, 1000));
    std::tm fields{};
    // When the local zone cannot convert the second, UTC's fields are used; when neither can, the
    // text is empty.
    if (!localtime_r(&seconds, &fields) && !gmtime_r(&seconds, &fields))
        return {};
    std::array<char, 256> buffer{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // strftime gives 0 when the result would not fit in 256 bytes, which makes the text empty.
    std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern, &fields);
#pragma GCC diagnostic pop
    return std::string(buffer.data(), n);
}

std::int64_t local_day_of(std::int64_t ms)
{
    return local_day_of_second(floor_div(ms, 1000));
}

std::int64_t local_day_start_of(std::int64_t days)
{
    // mktime gives local midnight; where that midnight does not exist or comes twice, it may give an instant
    // on either side, so the answer is checked and otherwise looked for: the local day never goes back by a
    // whole day, so the first second of `days` is found by halving within two days of the guess.
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    std::int64_t guess = days * day_seconds;
    // mktime is asked only when year - 1900 fits in tm_year; otherwise the guess stays at UTC
    // midnight.
    if (year >= INT_MIN + 1900 && year <= INT_MAX) {
        std::tm fields{};
        fields.tm_year = static_cast<int>(year - 1900);
        fields.tm_mon = static_cast<int>(month) - 1;
        fields.tm_mday = static_cast<int>(day);
        fields.tm_isdst = -1;
        errno = 0;
        const std::time_t made = std::mktime(&fields);
        // A result of -1 with errno still 0 is a real instant, one second before the epoch, not a
        // failure.
        if (made != -1 || errno == 0)
            guess = made;
    }
    // The guess is the day's start only when it lies in `days` and the second before it does not.
    if (local_day_of_second(guess) >= days && local_day_of_second(guess - 1) < days)
        return guess * 1000;
    // The search keeps `before` outside `days` and `after` inside it or later, halving until they
    // are one second apart.
    std::int64_t before = guess - 2 * day_seconds, after = guess + 2 * day_seconds;
    if (local_day_of_second(before) >= days || local_day_of_second(after) < days)
        return days * day_seconds * 1000; // rules that move whole days: UTC's midnight
    while (after - before > 1) {
        const std::int64_t middle = before + (after - before) / 2;
        (local_day_of_second(middle) >= days ? after : before) = middle;
    }
    return after * 1000;
}

std::int64_t local_day_start_ms(std::int64_t ms)
{
    return local_day_start_of(local_day_of(ms));
}

std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds)
{
    // floor_div keeps second_of_day between 0 and 86399: seconds -1 gives day -1 and 86399,
    // written 1969-12-31T23:59:59.
    std::int64_t days = floor_div(seconds, 86400);
    std::int64_t second_of_day = seconds - days * 86400;
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);

    std::string out;
    // 35 bytes hold a four-digit year, nine fraction digits and the offset.
    out.reserve(35);
    append_padded(out, year, 4);
    out.push_back('-');
    append_padded(out, month, 2);
    out.push_back('-');
    append_padded(out, day, 2);
    out.push_back('T');
    append_padded(out, second_of_day / 3600, 2);
    out.push_back(':');
    append_padded(out, second_of_day / 60 % 60, 2);
    out.push_back(':');
    append_padded(out, second_of_day % 60, 2);
    if (nanoseconds != 0) {
        out.push_back('.');
        // 250000000 ns is written ".250", 1000 ns ".000001" and 1500 ns ".000001500".
        if (nanoseconds % 1'000'000 == 0)
            append_padded(out, nanoseconds / 1'000'000, 3);
        else if (nanoseconds % 1'000 == 0)
            append_padded(out, nanoseconds / 1'000, 6);
        else
            append_padded(out, nanoseconds, 9);
    }
    out.append("+00:00");
    return out;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    std::int64_t seconds = floor_div(ns, 1'000'000'000);
    // Because the seconds were floored, the fraction stays between 0 and 999999999 even before the
    // epoch.
    auto fraction = static_cast<std::uint32_t>(ns - seconds * 1'000'000'000);
    return format_rfc3339_utc(seconds, fraction);
}

} // namespace veloxa::model
