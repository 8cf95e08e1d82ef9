/*
 * Tests the parse helpers by running case tables of inputs and expected results through each one,
 * with each failure message naming the input. Times become epoch milliseconds, counts are read
 * from JSON numbers, session keys are shortened, and home directories and file paths are
 * rewritten. HOME is set or unset for only the block that needs it.
 */
#include "parsers/parse_helpers.hpp"

#include "env_guard.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace veloxa::parsers;
using nlohmann::json;
using veloxa::test::EnvGuard;

namespace {

TEST(JsonTimeToMs, Numbers)
{
    struct Case {
        json value;
        std::optional<std::int64_t> ms;
    };
    // Whole numbers up to 100000000000 count as seconds and are multiplied by 1000, while larger
    // ones already count as milliseconds. So 100000000000 gives 100000000000000 but 100000000001
    // stays as it is. Fractions scale, so 1.9 gives 1900, and out-of-range values saturate at the
    // int64 limits.
    const Case cases[] = {
        {5, 5000},
        {100000000001LL, 100000000001LL},
        {100000000000LL, 100000000000000LL},
        {1.9, 1900},
        {-5, -5000},
        {0, 0},
        {1e300, INT64_MAX},
        {-1e300, INT64_MIN},
        {18446744073709551615ULL, INT64_MAX},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {json::array(), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json_time_to_ms(c.value), c.ms) << c.value.dump();
}

TEST(JsonTimeToMs, TextsNeedDateTimeAndOffset)
{
    const std::int64_t base = 1735787045000; // 2025-01-02T03:04:05Z
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // Offsets are subtracted, so 11:04:05+08:00 gives 03:04:05Z. Digits after the third fraction
    // digit are dropped, not rounded, so .6789999 gives 678. A missing offset, a lowercase t or z,
    // a trailing space, a two-digit offset, February 29 in a non-leap year and hour 24 are all
    // rejected.
    const Case cases[] = {
        {"2025-01-02T03:04:05Z", base},
        {"2025-01-02T03:04:05.678Z", base + 678},
        {"2025-01-02T11:04:05.678+08:00", base + 678},
        {"2025-01-02T11:04:05.678+0800", base + 678},
        {"2025-01-01T22:04:05-05:00", base},
        {"2025-01-02T03:04:05.6789999Z", base + 678},
        {"2025-01-02T03:04:05.1234567891234Z", base + 123},
        {"2025-01-02T03:04:05+08:00", base - 8 * 3600 * 1000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"1969-12-31T23:59:59Z", -1000},
        {"2025-01-02T03:04:05", std::nullopt},
        {"2025-01-02 03:04:05Z", std::nullopt},
        {"2025-01-02t03:04:05Z", std::nullopt},
        {"2025-01-02T03:04:05z", std::nullopt},
        {"", std::nullopt},
        {"1735787045", std::nullopt},
        {"2025-01-02T03:04:05.Z", std::nullopt},
        {"2025-01-02T03:04:05Z ", std::nullopt},
        {"2025-1-2T3:4:5Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-01-02T24:00:00Z", std::nullopt},
        {"2025-01-02T03:04:05+08", std::nullopt},
        {"2025-01-02T03:04:05+24:00", std::nullopt},
        {"2025-01-02T03:04:05ZZ", std::nullopt},
    };
    // A JSON string and the plain text must give the same result.
    for (const Case& c : cases) {
        EXPECT_EQ(json_time_to_ms(json(c.text)), c.ms) << c.text;
        EXPECT_EQ(text_time_to_ms(c.text), c.ms) << c.text;
    }
    // Longer than the rewriting's room on the stack.
    EXPECT_EQ(text_time_to_ms("2025-01-02T03:04:05Z" + std::string(60, 'Z')), std::nullopt);
    // A run of sixty fraction digits is still accepted and cut to 678, while sixty extra Z's in
    // the case above are rejected.
    EXPECT_EQ(text_time_to_ms("2025-01-02T03:04:05.678" + std::string(60, '9') + "Z"), base + 678);
}

TEST(CountRule, NumbersSaturateAndOtherKindsFallThrough)
{
    struct Case {
        json value;
        std::optional<std::int64_t> count;
        std::optional<std::int64_t> strict;
    };
    // count_of truncates toward zero and saturates, so 12.9 gives 12 and 1e19 gives INT64_MAX.
    // strict_count_of accepts only integer-typed values that fit int64, so it rejects 12.0 and
    // 2^63. Strings, null and booleans give nullopt in both.
    const Case cases[] = {
        {12, 12, 12},
        {-3, -3, -3},
        {12.0, 12, std::nullopt},
        {12.9, 12, std::nullopt},
        {-12.9, -12, std::nullopt},
        {json::parse("1e3"), 1000, std::nullopt},
        {9223372036854775807ULL, INT64_MAX, INT64_MAX},
        {9223372036854775808ULL, INT64_MAX, std::nullopt}, // 2^63
        {18446744073709551615ULL, INT64_MAX, std::nullopt},
        {json::parse("1e19"), INT64_MAX, std::nullopt},
        {json::parse("-1e19"), INT64_MIN, std::nullopt},
        {json::parse("99999999999999999999999"), INT64_MAX, std::nullopt},
        {"12", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        {true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count_of(c.value), c.count) << c.value.dump();
        EXPECT_EQ(strict_count_of(c.value), c.strict) << c.value.dump();
    }
}

TEST(CountRule, AliasChainSkipsMembersThatAreNotNumbers)
{
    // alias_count takes the first listed member that holds a number: "a" is a string and "b" is
    // null, so 7.5 truncates to 7. Missing members are skipped, no match or a non-object gives 0,
    // and number_member gives 0 for a non-number.
    const json object = json::parse(R"({"a":"12","b":null,"c":7.5,"d":3})");
    EXPECT_EQ(alias_count(object, {"a", "b", "c", "d"}), 7);
    EXPECT_EQ(alias_count(object, {"a", "x", "d"}), 3);
    EXPECT_EQ(alias_count(object, {"a", "b"}), 0);
    EXPECT_EQ(alias_count(json::array({1}), {"a"}), 0);
    EXPECT_EQ(number_member(object, "d"), 3);
    EXPECT_EQ(number_member(object, "a"), 0);
}

TEST(ShortSessionKey, DashedHexGivesLastTwelveElseFirstTwelve)
{
    // A repeated .jsonl suffix is stripped first. Dashed hex then keeps its last twelve
    // characters, other text keeps its first twelve, and shorter text stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"0199a213-81c0-7800-8aa1-bc0a1e3d7f3c", "bc0a1e3d7f3c"},
        {"0199a213-81c0-7800-8aa1-bc0a1e3d7f3c.jsonl", "bc0a1e3d7f3c"},
        {"0199a21381c078008aa1bc0a1e3d7f3c", "0199a21381c0"},
        {"session-2025-01-02", "session-2025"},
        {"ab-cd", "ab-cd"},
        {"cc", "cc"},
        {"", ""},
        {"a.jsonl.jsonl", "a"},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"
         "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD",
         "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"
         "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"}, // twelve characters, not bytes
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(short_session_key(text), key) << text;
}

// display_path replaces HOME only when the path ends there or continues with '/'. home_to_tilde
// replaces any prefix, so /Users/bobby becomes ~by.
TEST(HomePaths, DisplayPathNeedsABoundaryHomeToTildeDoesNot)
{
    {
        EnvGuard home("HOME", "/Users/bob");
        EXPECT_EQ(display_path("/Users/bob"), "~");
        EXPECT_EQ(display_path("/Users/bob/src/x"), "~/src/x");
        EXPECT_EQ(display_path("/Users/bob/"), "~/");
        EXPECT_EQ(display_path("/Users/bobby/x"), "/Users/bobby/x");
        EXPECT_EQ(home_to_tilde("/Users/bob/x"), "~/x");
        EXPECT_EQ(home_to_tilde("/Users/bobby"), "~by");
        EXPECT_EQ(home_to_tilde("/opt/x"), "/opt/x");
    }
    {
        // With HOME unset, home_to_tilde puts ~ in front of every path, while display_path changes
        // nothing.
        EnvGuard home("HOME", std::nullopt);
        EXPECT_EQ(display_path("/Users/bob/x"), "/Users/bob/x");
        EXPECT_EQ(home_to_tilde("/opt/x"), "~/opt/x");
    }
    {
        // A HOME holding the byte 0xFF leaves the path unchanged, even though the path starts with
        // it.
        EnvGuard home("HOME", "/Users/b\xFF");
        EXPECT_EQ(display_path("/Users/b\xFF/x"), "/Users/b\xFF/x");
    }
}

TEST(PathTexts, SchemeSuffixAndMarker)
{
    EXPECT_EQ(strip_file_scheme("file:///Users/bob/p"), "/Users/bob/p");
    EXPECT_EQ(strip_file_scheme("file://"), "");
    EXPECT_EQ(strip_file_scheme("FILE:///x"), "FILE:///x");
    EXPECT_EQ(strip_file_scheme("file:/x"), "file:/x");
    EXPECT_EQ(strip_file_scheme("file://file:///x"), "file:///x");
    EXPECT_EQ(trim_jsonl_suffix("a.jsonl.jsonl"), "a");
    EXPECT_EQ(trim_jsonl_suffix(".jsonl"), "");
    EXPECT_EQ(trim_jsonl_suffix("a.json"), "a.json");
    // The result 9 is the offset of the dash before WorkBuddy, and the match is case-sensitive.
    EXPECT_EQ(find_workbuddy_marker("Users-bob-WorkBuddy-p"), 9u);
    EXPECT_EQ(find_workbuddy_marker("Users-bob-workbuddy-p"), std::nullopt);
}

} // namespace
