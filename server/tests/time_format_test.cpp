#include "model/time_format.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace veloxa::model;

TEST(TimeFormat, LocalTimeIsAlwaysUtcPlusEight)
{
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(format_utc8(0), "1970-01-01T08:00:00");
    EXPECT_EQ(format_utc8(1'765'800'000'999), "2025-12-15T20:00:00");
    EXPECT_EQ(format_utc8(-1), "1970-01-01T07:59:59");
    EXPECT_EQ(format_utc8(0, "%Y-%m-%d"), "1970-01-01");
    unsetenv("TZ");
    tzset();
}

TEST(TimeFormat, DayStartAtUtcPlusEight)
{
    // 2025-12-15T00:00:00+08:00 is 2025-12-14T16:00:00Z.
    const std::int64_t midnight = 1'765'728'000'000;
    EXPECT_EQ(utc8_day_start_ms(midnight), midnight);
    EXPECT_EQ(utc8_day_start_ms(midnight + 86'399'999), midnight);
    EXPECT_EQ(utc8_day_start_ms(midnight - 1), midnight - 86'400'000);
}

TEST(TimeFormat, Rfc3339FractionOnlyWhenNeeded)
{
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    };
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
        if (c.days) {
            EXPECT_EQ(pos, c.end);
        }
    }
}
