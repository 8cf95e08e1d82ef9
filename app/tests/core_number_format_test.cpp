/*
 * Checks the number helpers: compact forms with unit suffixes in English and Chinese, percentage
 * rates, conversion of doubles to bounded integers, and locale grouping. A table drives the
 * compact forms, so each value is checked in all four variants at once.
 */
#include "core/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veloxa::app {
namespace {

struct FormatCase {
    qint64 n;
    const char* fmtEn;
    const char* fmtZh;
    const char* abbrevEn;
    const char* abbrevZh;
};

TEST(NumberFormat, CompactFormsInBothLanguages)
{
    // fmt keeps one decimal for K and M and two from B or 亿 up. abbrevAuto keeps at most one. The
    // unit is picked from the raw value, so 999950 stays in K and rounds up to 1000.0K. Negative
    // numbers are never shortened, and T is the largest unit.
    const FormatCase cases[] = {
        {999, "999", "999", "999", "999"},
        {1234, "1.2K", "1234", "1K", "1234"},
        {12345, "12.3K", "1.2万", "12K", "1.2万"},
        {12500, "12.5K", "1.2万", "12K", "1.2万"}, // a tie rounds to the even digit, as printf does
        {2500, "2.5K", "2500", "2K", "2500"},
        {999950, "1000.0K", "100.0万", "1000K", "100.0万"},
        {1234567, "1.2M", "123.5万", "1.2M", "123万"},
        {123456789, "123.5M", "1.23亿", "123.5M", "1.2亿"},
        {1234567890, "1.23B", "12.35亿", "1.2B", "12.3亿"},
        {1234567890123, "1.23T", "1.23万亿", "1.2T", "1.2万亿"},
        {-12345, "-12345", "-12345", "-12345", "-12345"},
        {std::numeric_limits<qint64>::max(), "9223372.04T", "9223372.04万亿", "9223372.0T", "9223372.0万亿"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(fmt(c.n, Language::English), QString::fromUtf8(c.fmtEn));
        EXPECT_EQ(fmt(c.n, Language::Chinese), QString::fromUtf8(c.fmtZh));
        EXPECT_EQ(abbrevAuto(c.n, Language::English), QString::fromUtf8(c.abbrevEn));
        EXPECT_EQ(abbrevAuto(c.n, Language::Chinese), QString::fromUtf8(c.abbrevZh));
    }
}

TEST(NumberFormat, RatesAndSafeIntegers)
{
    // A denominator of 0 gives "-", and rates above 100% are not capped.
    EXPECT_EQ(rate(5, 0), "-");
    EXPECT_EQ(rate(1, 3), "33.3%");
    EXPECT_EQ(rate(3, 2), "150.0%");
    EXPECT_EQ(rate(150, 200), "75.0%");

    // NaN, negatives and infinity all give 0, fractions are truncated toward zero, and large
    // finite values stop at 9e15.
    EXPECT_EQ(safeInt(std::nan("")), 0);
    EXPECT_EQ(safeInt(-3.7), 0);
    EXPECT_EQ(safeInt(0.9), 0);
    EXPECT_EQ(safeInt(2.9), 2);
    EXPECT_EQ(safeInt(1e300), 9'000'000'000'000'000);
    EXPECT_EQ(safeInt(std::numeric_limits<double>::infinity()), 0);
}

TEST(NumberFormat, GroupedFollowsTheLocaleButCompactFormsDoNot)
{
    // Grouping follows the locale passed in. fmt keeps "." as its decimal mark even under a German
    // default. The default is restored afterwards so later tests are unaffected.
    EXPECT_EQ(fmtGrouped(1234567, QLocale(QLocale::English, QLocale::UnitedStates)), "1,234,567");
    EXPECT_EQ(fmtGrouped(1234567, QLocale(QLocale::German, QLocale::Germany)), "1.234.567");
    QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(fmt(12345, Language::English), "12.3K");
    QLocale::setDefault(saved);
}

} // namespace
} // namespace veloxa::app
