/*
 * Checks the time helpers against fixed instants: local formatting in several zones, local day
 * starts and lengths across clock changes, RFC 3339 text with the shortest fraction, the day-count
 * round trip and calendar-day parsing.
 */
#include "model/time_format.hpp"

#include "env_guard.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace veloxa::model;

// Each zone is set by a ZoneGuard that lives for one loop turn, so no case passes its zone to the
// next. Milliseconds are dropped: 1'765'800'000'999 formats as its whole second, and -1 ms falls
// to the second before the epoch.
TEST(TimeFormat, LocalTimeFollowsTheProcessTimeZone)
{
    struct Case {
        const char* zone;
        std::int64_t ms;
        const char* text;
    };
    for (const Case& c : {Case{"Asia/Shanghai", 0, "1970-01-01T08:00:00"},
                          Case{"Asia/Shanghai", 1'765'800'000'999, "2025-12-15T20:00:00"},
                          Case{"Asia/Shanghai", -1, "1970-01-01T07:59:59"},
                          Case{"America/New_York", 1'765'800'000'999, "2025-12-15T07:00:00"},
                          // Summer time: UTC-4.
                          Case{"America/New_York", 1'750'000'000'000, "2025-06-15T11:06:40"},
                          Case{"Europe/Berlin", 1'750'000'000'000, "2025-06-15T17:06:40"},
                          Case{"UTC", 0, "1970-01-01T00:00:00"}}) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.ms));
        veloxa::test::ZoneGuard zone(c.zone);
        EXPECT_EQ(format_local(c.ms), c.text);
    }
    // This guard stays for the rest of the test, so the overload with an explicit format below
    // runs in Shanghai time.
    veloxa::test::ZoneGuard zone("Asia/Shanghai");
    EXPECT_EQ(format_local(0, "%Y-%m-%d"), "1970-01-01");
}

// The local day, also on the days the clocks change, and where they skip midnight itself.
TEST(TimeFormat, LocalDaysStartAtTheirFirstInstant)
{
    struct Case {
        const char* zone;
        const char* day;        // YYYY-MM-DD
        std::int64_t start_ms;  // its first instant
        std::int64_t length_h;  // hours until the next day's
    };
    for (const Case& c : {
             // 2025-12-15T00:00:00+08:00 is 2025-12-14T16:00:00Z.
             Case{"Asia/Shanghai", "2025-12-15", 1'765'728'000'000, 24},
             Case{"America/New_York", "2025-03-09", 1'741'496'400'000, 23}, // spring forward at 02:00
             Case{"America/New_York", "2025-11-02", 1'762'056'000'000, 25}, // fall back at 02:00
             Case{"Europe/Berlin", "2025-03-30", 1'743'289'200'000, 23},
             // Chile moved its clocks from 00:00 to 01:00: the day began at 01:00 -03, 04:00Z.
             Case{"America/Santiago", "2022-09-11", 1'662'868'800'000, 23},
             Case{"UTC", "1970-01-01", 0, 24},
         }) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.day);
        veloxa::test::ZoneGuard zone(c.zone);
        std::size_t pos = 0;
        // The day text is read in the fixed form to a count of days, which local_day_start_of maps
        // to its first local instant.
        const std::int64_t days = read_calendar_day(c.day, pos, DayDigits::fixed).value();
        EXPECT_EQ(local_day_start_of(days), c.start_ms);
        // A day's length is the gap to the next day's start: 23 h is 82'800'000 ms and 25 h is
        // 90'000'000 ms where the clocks move.
        EXPECT_EQ(local_day_start_of(days + 1) - c.start_ms, c.length_h * 3'600'000);
        EXPECT_EQ(local_day_of(c.start_ms), days);
        // One ms before the start already belongs to the previous day. The day's last ms, start
        // plus length minus 1, still maps back to this start.
        EXPECT_EQ(local_day_of(c.start_ms - 1), days - 1);
        EXPECT_EQ(local_day_start_ms(c.start_ms), c.start_ms);
        EXPECT_EQ(local_day_start_ms(c.start_ms + c.length_h * 3'600'000 - 1), c.start_ms);
        EXPECT_EQ(local_day_start_ms(c.start_ms - 1), local_day_start_of(days - 1));
    }
}

TEST(TimeFormat, Rfc3339FractionOnlyWhenNeeded)
{
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    };
    // The fraction appears only when nanos are non-zero, with 3, 6 or 9 digits as needed:
    // 500'000'000 ns gives .500, 120'000 ns gives .000120 and 1 ns gives .000000001.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1'765'800'000, 500'000'000, "2025-12-15T12:00:00.500+00:00"},
        {1'765'800'000, 120'000, "2025-12-15T12:00:00.000120+00:00"},
        {1'765'800'000, 1, "2025-12-15T12:00:00.000000001+00:00"},
        {951'782'400, 0, "2000-02-29T00:00:00+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.text);
}

TEST(TimeFormat, CivilDaysRoundTrip)
{
    // Each count, whether negative, zero or far ahead, must come back unchanged after conversion
    // to year, month and day and back.
    for (std::int64_t days : {-719468LL, -1LL, 0LL, 11016LL, 20437LL, 2932896LL}) {
        std::int64_t y;
        unsigned m, d;
        civil_from_days(days, y, m, d);
        EXPECT_EQ(days_from_civil(y, m, d), days);
    }
}

// Both forms of a calendar-day text, with the day checked against its month and the leap-year rule.
TEST(TimeFormat, CalendarDayTexts)
{
    struct Case {
        const char* text;
        DayDigits digits;
        std::optional<std::int64_t> days;
        std::size_t end; // where the reader stops on success
    };
    const std::int64_t leap_day_2024 = days_from_civil(2024, 2, 29);
    // Fixed takes only four-digit years and two-digit months and days with no sign. Loose also
    // takes a sign, shorter fields and negative years, so "+2024-2-29" reads as the leap day and
    // stops at 10. The reader stops after the day, leaving a trailing T or an extra digit:
    // "2025-03-071" reads as the 7th with its end at 10. 1900 is not a leap year but 2000 is.
    const Case cases[] = {
        {"2024-02-29T", DayDigits::fixed, leap_day_2024, 10},
        {"2024-02-29", DayDigits::loose, leap_day_2024, 10},
        {"+2024-2-29", DayDigits::loose, leap_day_2024, 10},
        {"2024-2-29", DayDigits::fixed, std::nullopt, 0},
        {"+2024-02-29", DayDigits::fixed, std::nullopt, 0},
        {"-1-01-01", DayDigits::loose, days_from_civil(-1, 1, 1), 8},
        {"1970-01-01", DayDigits::fixed, 0, 10},
        {"2023-02-29", DayDigits::fixed, std::nullopt, 0},
        {"1900-02-29", DayDigits::loose, std::nullopt, 0},
        {"2000-02-29", DayDigits::loose, days_from_civil(2000, 2, 29), 10},
        {"2025-13-01", DayDigits::loose, std::nullopt, 0},
        {"2025-00-10", DayDigits::fixed, std::nullopt, 0},
        {"2025-04-31", DayDigits::fixed, std::nullopt, 0},
        {"1234567-01-01", DayDigits::loose, std::nullopt, 0},
        {"2025-03-071", DayDigits::loose, days_from_civil(2025, 3, 7), 10},
        {"2025/03/07", DayDigits::loose, std::nullopt, 0},
        {"", DayDigits::loose, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t pos = 0;
        EXPECT_EQ(read_calendar_day(c.text, pos, c.digits), c.days);
        // The end position is checked only on success; after a failed read pos is not checked.
        if (c.days) {
            EXPECT_EQ(pos, c.end);
        }
    }
}
