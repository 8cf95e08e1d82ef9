#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veloxa::model {

// Milliseconds since the epoch, now.
std::int64_t now_ms();

// The server's calendar is the machine's: local time in the process time zone (TZ, else the system's zone),
// with its daylight-saving changes. Wherever the zone's rules cannot say (a time beyond what the C library
// converts), UTC stands in.

// `ms` as local wall-clock time in the strftime `pattern` (default "%Y-%m-%dT%H:%M:%S").
std::string format_local(std::int64_t ms, const char* pattern = "%Y-%m-%dT%H:%M:%S");

// The local calendar day that holds `ms`, as days since 1970-01-01.
std::int64_t local_day_of(std::int64_t ms);

// The first instant of the local calendar day `days` (days since 1970-01-01), in milliseconds since the
// epoch: its midnight, or the moment the clocks jumped to when they skipped its midnight.
std::int64_t local_day_start_of(std::int64_t days);

// The first instant of the local calendar day that holds `ms`.
std::int64_t local_day_start_ms(std::int64_t ms);

// RFC 3339 in UTC: "2026-12-15T09:51:35+00:00", with a fraction of the fewest of 3, 6 or 9 digits that
// hold the sub-second part exactly, and only when it is not zero.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when);
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// The number of days of `month` (1-12) in the proleptic Gregorian `year`.
unsigned days_in_month(std::int64_t year, unsigned month);

// How the numbers of a calendar-day text "year-month-day" are written.
enum class DayDigits {
    fixed, // a year of four digits, a month and a day of two: "2025-03-07"
    loose, // a year of one to six digits after an optional sign, a month and a day of one or two digits, as
           // strftime's "%Y-%m-%d" reads them: "+2025-3-7"
};

// Reads the calendar day "year-month-day" at `pos` of `text`, moving `pos` past it: its days since
// 1970-01-01. Nothing when the text there has another form or the day does not exist in the proleptic
// Gregorian calendar (a month outside 1-12, a day outside its month); `pos` is then left anywhere.
std::optional<std::int64_t> read_calendar_day(std::string_view text, std::size_t& pos, DayDigits digits);

} // namespace veloxa::model
