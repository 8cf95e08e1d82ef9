/*
 * Pins down what live_figures reports for a list of usage records at a given clock reading. It
 * covers per-second token buckets over the last minute, burns over 60 and 10 seconds, active
 * agents, today's totals per agent in the local zone, and the ages of the last record and the last
 * write. Each test builds records with the record helper and calls live_figures with a now and a
 * write age in milliseconds. It then compares single fields or the whole JSON text, whose keys the
 * golden bodies show in sorted order.
 */
#include "live/live_figures.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "model/json_text.hpp"
#include "model/saturating.hpp"
#include "model/time_format.hpp"

#include "env_guard.hpp"

using veloxa::model::AgentId;

using veloxa::live::live_figures;
using veloxa::model::to_json_text;
using veloxa::model::UsageRecord;

namespace {

// 2025-03-07T08:40:00Z: 16:40 at UTC+08:00, 08:40 in UTC, and in either the day started over an hour ago.
constexpr std::int64_t now = 1'741'336'800'000;

// Agent defaults to 2 and cached to 0, so a record built from a time and two counts lands in
// today_agents row 2.
UsageRecord record(std::int64_t t, std::int64_t input, std::int64_t output, std::uint8_t agent = 2,
                   std::int64_t cached = 0)
{
    return UsageRecord{AgentId{agent}, "m", t, input, output, cached, "s", "p"};
}

// Builds the 60-entry JSON array expected for buckets; an index of 60 or more matches no slot, so
// zero_buckets_except(60, 0) is all zeros.
std::string zero_buckets_except(std::size_t index, std::int64_t value)
{
    std::string out = "[";
    for (std::size_t k = 0; k < 60; ++k) {
        if (k > 0)
            out += ',';
        out += k == index ? std::to_string(value) : "0";
    }
    return out + "]";
}

} // namespace

TEST(LiveFigures, EmptyListGoldenBody)
{
    // With no records last_ago_s is null, and write_ago is the 999,000 ms write age given in
    // seconds.
    EXPECT_EQ(to_json_text(live_figures({}, now, 999'000)),
              "{\"active\":0,\"buckets\":" + zero_buckets_except(60, 0) +
                  ",\"burn10\":0,\"burn60\":0,\"last_ago_s\":null,"
                  "\"today\":{\"c\":0,\"i\":0,\"n\":0,\"o\":0,\"rate\":0.0,\"t\":0},\"today_agents\":[],"
                  "\"write_ago\":999.0}");
}

TEST(LiveFigures, MixedListGoldenBody)
{
    veloxa::test::ZoneGuard zone("Asia/Shanghai"); // the record an hour before `now` is today's there
    // Earlier today (outside the minute), two agents inside the minute, one record too far in the future.
    std::vector<UsageRecord> records = {
        record(now - 3'600'000, 100, 10, 1, 50), record(now - 30'500, 7, 3, 4, 2), record(now - 2'250, 1, 1, 2, 1),
        record(now + 5'001, 1000, 1000, 9)};
    // A record's bucket is 59 minus its whole seconds of age: 30,500 ms old lands in 29 with 7+3
    // tokens, and 2,250 ms old lands in 57 with 1+1.
    std::string buckets = "[";
    for (std::size_t k = 0; k < 60; ++k)
        buckets += (k > 0 ? "," : "") + std::string(k == 29 ? "10" : k == 57 ? "2" : "0");
    buckets += "]";
    // burn60 is 10+2 and burn10 only the 2,250 ms record; the future record counts nowhere. The
    // rate is c/i as a percent, 53/108 ≈ 49.07 → 49.1, and today_agents has one [n,i,o,c] row per
    // agent index up to 4.
    EXPECT_EQ(to_json_text(live_figures(records, now, 12'345)),
              "{\"active\":2,\"buckets\":" + buckets +
                  ",\"burn10\":2,\"burn60\":12,\"last_ago_s\":2.3,"
                  "\"today\":{\"c\":53,\"i\":108,\"n\":3,\"o\":14,\"rate\":49.1,\"t\":122},"
                  "\"today_agents\":[[0,0,0,0],[1,100,10,50],[1,1,1,1],[0,0,0,0],[1,7,3,2]],"
                  "\"write_ago\":12.3}");
}

TEST(LiveFigures, WindowEdges)
{
    struct Case {
        std::int64_t offset_ms;
        std::int64_t burn60, burn10;
        int bucket; // -1: in no bucket
        std::int64_t today_n;
        const char* last_ago;
    };
    // +5,000 ms still counts, in bucket 59 with age 0.0, while +5,001 counts nowhere; burn10 takes
    // ages below 10,000 ms and burn60 below 60,000, and -999 rounds to 1.0 yet stays in bucket 59.
    const Case cases[] = {
        {+5'000, 1, 1, 59, 1, "0.0"},  {+5'001, 0, 0, -1, 0, "null"}, {0, 1, 1, 59, 1, "0.0"},
        {-999, 1, 1, 59, 1, "1.0"},    {-1'000, 1, 1, 58, 1, "1.0"},  {-9'999, 1, 1, 50, 1, "10.0"},
        {-10'000, 1, 0, 49, 1, "10.0"}, {-59'999, 1, 0, 0, 1, "60.0"}, {-60'000, 0, 0, -1, 1, "60.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset_ms);
        auto figures = live_figures({record(now + c.offset_ms, 1, 0)}, now, 0);
        EXPECT_EQ(figures["burn60"], c.burn60);
        EXPECT_EQ(figures["burn10"], c.burn10);
        EXPECT_EQ(figures["active"], c.burn60);
        // A bucket of -1 cast to size_t matches no index, so the expected array is all zeros.
        EXPECT_EQ(to_json_text(figures["buckets"]), zero_buckets_except(static_cast<std::size_t>(c.bucket), 1));
        EXPECT_EQ(figures["today"]["n"], c.today_n);
        EXPECT_EQ(to_json_text(figures["last_ago_s"]), c.last_ago);
    }
}

TEST(LiveFigures, RateAndAgesRoundHalfAwayFromZero)
{
    struct Case {
        std::int64_t cached, input;
        const char* rate;
    };
    // Halves round away from zero: 1/16 is 6.25% → 6.3, and zero input gives 0.0 however much is
    // cached.
    for (const Case& c : {Case{1, 16, "6.3"}, Case{1, 8, "12.5"}, Case{5, 0, "0.0"}, Case{3, 3, "100.0"}}) {
        auto figures = live_figures({record(now - 100'000, c.input, 0, 0, c.cached)}, now, 0);
        EXPECT_EQ(to_json_text(figures["today"]["rate"]), c.rate) << c.cached << "/" << c.input;
    }
    EXPECT_EQ(to_json_text(live_figures({record(now - 2'250, 1, 1)}, now, 0)["last_ago_s"]), "2.3");
    // A record stamped at time zero gives null rather than an age.
    EXPECT_EQ(to_json_text(live_figures({record(0, 1, 1)}, now, 0)["last_ago_s"]), "null");
    // 1,250 ms rounds up to 1.3 seconds.
    EXPECT_EQ(to_json_text(live_figures({}, now, 1'250)["write_ago"]), "1.3");
    EXPECT_EQ(to_json_text(live_figures({}, now, 0)["write_ago"]), "0.0");
}

// Today is the local day of the process time zone, also one of 25 hours.
TEST(LiveFigures, TodayStartsAtLocalMidnight)
{
    struct Case {
        const char* zone;
        std::int64_t midnight; // a local midnight
        std::int64_t day_h;    // the hours of the day before it
    };
    for (const Case& c : {
             // 2025-03-06T16:00:00Z is 2025-03-07T00:00:00+08:00.
             Case{"Asia/Shanghai", veloxa::model::days_from_civil(2025, 3, 6) * 86'400'000 + 16 * 3'600'000, 24},
             // 2025-11-03T00:00:00-05:00, after a day of 25 hours.
             Case{"America/New_York", veloxa::model::days_from_civil(2025, 11, 3) * 86'400'000 + 5 * 3'600'000, 25},
             // 2025-03-08T00:00:00+01:00.
             Case{"Europe/Berlin", veloxa::model::days_from_civil(2025, 3, 7) * 86'400'000 + 23 * 3'600'000, 24},
         }) {
        SCOPED_TRACE(c.zone);
        veloxa::test::ZoneGuard zone(c.zone);
        // In New York the day before the 2025-11-03 midnight has 25 hours, so day_before lies 25
        // hours back and the record 1 ms earlier belongs to the day before that.
        const std::int64_t day_before = c.midnight - c.day_h * 3'600'000;
        // Records at the day before's first millisecond and the last one before it, and on either side of
        // midnight further than the slack for records ahead of the clock.
        const std::vector<UsageRecord> records = {record(day_before - 1, 7, 0), record(day_before, 5, 0),
                                                  record(c.midnight - 10'000, 1, 0), record(c.midnight + 10'000, 2, 0)};
        // Just before midnight, today holds day_before (5) and midnight-10,000 (1);
        // midnight+10,000 is 10,001 ms ahead, past the 5,000 ms slack.
        auto before = live_figures(records, c.midnight - 1, 0);
        EXPECT_EQ(before["today"]["n"], 2);
        EXPECT_EQ(before["today"]["i"], 6);
        auto at = live_figures(records, c.midnight + 10'000, 0);
        EXPECT_EQ(at["today"]["n"], 1);
        EXPECT_EQ(at["today"]["i"], 2);
        // Every record uses agent 2, so rows 0 and 1 are zeros.
        EXPECT_EQ(to_json_text(before["today_agents"]), "[[0,0,0,0],[0,0,0,0],[2,6,0,0]]");
    }
}

TEST(LiveFigures, OnlyAgentFourTodayGivesFiveRows)
{
    auto figures = live_figures({record(now - 1'000'000, 3, 4, 4, 1)}, now, 0);
    EXPECT_EQ(to_json_text(figures["today_agents"]), "[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0],[1,3,4,1]]");
}

TEST(LiveFigures, SumsSaturate)
{
    // Twice big exceeds i64_max, so each sum of two such values must clamp to 9223372036854775807.
    const std::int64_t big = veloxa::model::i64_max / 2 + 1;
    // Both records fall in bucket 59, and the rate stays 100.0 because cached and input clamp to
    // the same value.
    auto figures = live_figures({record(now - 1, big, big, 1, big), record(now, big, 0, 1, big)}, now, 0);
    const std::string max = "9223372036854775807";
    EXPECT_EQ(to_json_text(figures["burn60"]), max);
    EXPECT_EQ(to_json_text(figures["burn10"]), max);
    EXPECT_EQ(to_json_text(figures["buckets"][59]), max);
    EXPECT_EQ(to_json_text(figures["today"]["t"]), max);
    EXPECT_EQ(to_json_text(figures["today"]["i"]), max);
    EXPECT_EQ(to_json_text(figures["today_agents"][1][3]), max);
    EXPECT_EQ(to_json_text(figures["today"]["rate"]), "100.0");
}
