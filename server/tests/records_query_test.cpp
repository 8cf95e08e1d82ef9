/*
 * Tests the path from a raw query string to the JSON reply. parse_records_query turns the text
 * into a RecordsQuery, make_records_filter turns that into a filter and rejects bad day values,
 * and select_records applies the filter to a vector of UsageRecord and returns the reply text. The
 * helpers in the anonymous namespace chain these three calls, so each test reads as raw text in
 * and rows or a message out. Day bounds are local days, so the tests that use them first fix the
 * process time zone with ZoneGuard.
 */
#include "api/records_query.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/json_text.hpp"
#include "model/time_format.hpp"

#include "env_guard.hpp"

using veloxa::model::AgentId;

using namespace veloxa::api;
using veloxa::model::UsageRecord;

namespace {

// Records a non-fatal failure naming the raw text when parsing rejects it, then returns a default
// RecordsQuery so the test goes on and fails on its own expectations.
RecordsQuery parsed(std::string_view raw)
{
    auto result = parse_records_query(raw);
    if (!result)
        ADD_FAILURE() << raw << ": " << result.error().message;
    return result ? *result : RecordsQuery{};
}

// The reply text of `raw` over `records`, or the message of a bad day.
std::string query_text(const std::vector<UsageRecord>& records, std::string_view raw)
{
    auto filter = make_records_filter(parsed(raw));
    if (!filter)
        return "error: " + filter.error().message;
    return select_records(records, *filter);
}

// Returns the "t" of each reply row, in reply order. A filter that make_records_filter rejects
// gives an empty list.
std::vector<std::int64_t> row_times(const std::vector<UsageRecord>& records, std::string_view raw)
{
    auto filter = make_records_filter(parsed(raw));
    std::vector<std::int64_t> times;
    if (filter) {
        const auto reply = nlohmann::json::parse(select_records(records, *filter));
        for (const auto& row : reply["rows"])
            times.push_back(row["t"].get<std::int64_t>());
    }
    return times;
}

// Only agent, model, time and input vary. Output is always 2, cached is 3, session is "s" and
// project is "~/p", which the golden reply shows as o, c, s and p.
UsageRecord at(std::int64_t t, std::uint8_t agent = 1, std::string model = "gpt", std::int64_t input = 1)
{
    return UsageRecord{AgentId{agent}, std::move(model), t, input, 2, 3, "s", "~/p"};
}

} // namespace

// Each case must be rejected with exactly this message. A minus sign or a raw plus (which decodes
// to a space) is an invalid digit, one past 2^64-1 overflows, and a known key given twice is a
// duplicate. Duplicates are found after percent-decoding (lim%69t is limit), and even when both
// values are empty.
TEST(RecordsQuery, QueryStringRejections)
{
    struct Case {
        const char* raw;
        const char* rejection;
    };
    const Case cases[] = {
        {"limit=abc", "Failed to deserialize query string: limit: invalid digit in value"},
        {"offset=-1", "Failed to deserialize query string: offset: invalid digit in value"},
        {"limit=", "Failed to deserialize query string: limit: cannot parse an integer from an empty value"},
        {"limit=+5", "Failed to deserialize query string: limit: invalid digit in value"}, // a raw + is a blank
        {"limit=18446744073709551616",
         "Failed to deserialize query string: limit: number too large for an unsigned 64-bit integer"},
        {"sort=i&sort=o", "Failed to deserialize query string: duplicate field `sort`"},
        {"limit=1&lim%69t=2", "Failed to deserialize query string: duplicate field `limit`"},
        {"from=&from=", "Failed to deserialize query string: duplicate field `from`"},
    };
    for (const Case& c : cases) {
        auto result = parse_records_query(c.raw);
        // ASSERT stops at the first accepted case, so error() is never read from a success.
        ASSERT_FALSE(result) << c.raw;
        EXPECT_EQ(result.error().message, c.rejection);
    }
}

// %2B decodes to a literal plus, which the integer parse accepts, and 2^64-1 is the largest
// offset. Unknown keys and empty pairs are ignored. In a value, + is a space and a malformed
// escape like %zz stays as typed. A key without = gives a present but empty value, while an empty
// query leaves agents absent.
TEST(RecordsQuery, QueryStringDecoding)
{
    EXPECT_EQ(parsed("limit=%2B5").limit, 5u);
    EXPECT_EQ(parsed("offset=18446744073709551615").offset, 18446744073709551615u);
    EXPECT_EQ(parsed("x=1&x=2&&limit=7&").limit, 7u); // unknown keys may repeat
    EXPECT_EQ(parsed("models=a+b%2Cc%zz").models, "a b,c%zz");
    // An escape that decodes to a byte which is not valid UTF-8 yields the three bytes shown, not
    // the raw byte.
    EXPECT_EQ(parsed("proj=%FF").proj, "\xEF\xBF\xBD");
    EXPECT_EQ(parsed("agents").agents, "");
    EXPECT_FALSE(parsed("").agents.has_value());
}

// Reply keys, and the keys of each row, come out in sorted order. Control characters, quotes and
// backslashes in text fields are escaped. The reply echoes dir, sort, limit and offset, and total
// counts all matches regardless of paging.
TEST(RecordsQuery, GoldenReplyWithEscapedRecord)
{
    std::vector<UsageRecord> records = {
        {AgentId{2}, "cl\"au\nde", 1000, 10, 20, 30, "ab\\c", "~/w\x01"}, {AgentId{1}, "gpt", 2000, 1, 2, 3, "s", "/"}};
    EXPECT_EQ(query_text(records, ""),
              "{\"dir\":\"desc\",\"limit\":50,\"offset\":0,\"rows\":["
              "{\"a\":1,\"c\":3,\"i\":1,\"m\":\"gpt\",\"o\":2,\"p\":\"/\",\"s\":\"s\",\"t\":2000},"
              "{\"a\":2,\"c\":30,\"i\":10,\"m\":\"cl\\\"au\\nde\",\"o\":20,\"p\":\"~/w\\u0001\",\"s\":\"ab\\\\c\","
              "\"t\":1000}],\"sort\":\"t\",\"total\":2}");
    EXPECT_EQ(query_text(records, "dir=asc&sort=input&limit=1&offset=1"),
              "{\"dir\":\"asc\",\"limit\":1,\"offset\":1,\"rows\":["
              "{\"a\":1,\"c\":3,\"i\":1,\"m\":\"gpt\",\"o\":2,\"p\":\"/\",\"s\":\"s\",\"t\":2000}],"
              "\"sort\":\"input\",\"total\":2}");
}

// The records have times 1 to 600. A limit of 0 becomes 1, 1000 is capped at 500, and the default
// is 50. Descending, offset 590 leaves 10 rows starting at time 10. Any offset at or past 600, up
// to 2^64-1, gives no rows. Ascending with offset 5 and limit 2 gives times 6 and 7.
TEST(RecordsQuery, PagingLimits)
{
    std::vector<UsageRecord> records;
    for (std::int64_t t = 1; t <= 600; ++t)
        records.push_back(at(t));
    struct Case {
        const char* raw;
        std::size_t rows;
        std::int64_t first, limit;
    };
    for (const Case& c : {Case{"", 50, 600, 50}, Case{"limit=0", 1, 600, 1}, Case{"limit=1000", 500, 600, 500},
                          Case{"offset=590", 10, 10, 50}, Case{"offset=600", 0, 0, 50},
                          Case{"offset=18446744073709551615", 0, 0, 50}, Case{"dir=asc&offset=5&limit=2", 2, 6, 2}}) {
        // value() throws if the filter is rejected; no case here sets a day.
        auto filter = make_records_filter(parsed(c.raw)).value();
        auto reply = nlohmann::json::parse(select_records(records, filter));
        EXPECT_EQ(reply["rows"].size(), c.rows) << c.raw;
        EXPECT_EQ(reply["total"], 600) << c.raw;
        EXPECT_EQ(reply["limit"], c.limit) << c.raw;
        if (c.rows > 0) {
            EXPECT_EQ(reply["rows"][0]["t"], c.first) << c.raw;
        }
    }
}

// The records sit one millisecond before the local day, at its start, 5 ms in, at its last
// millisecond, and at the first millisecond of the next day. From and to are inclusive. Values are
// trimmed, and a blank from sets no bound. Agents are trimmed numbers, where blank, non-numeric,
// negative and out-of-range entries are dropped, so "agents=" matches nothing. Models match
// exactly, leading space included, and "models=" matches everything. An empty proj filters
// nothing.
TEST(RecordsQuery, Filters)
{
    veloxa::test::ZoneGuard zone("Asia/Shanghai");
    // 2025-03-06T16:00:00Z is the start of 2025-03-07 at UTC+08:00.
    const std::int64_t day = veloxa::model::days_from_civil(2025, 3, 6) * 86'400'000 + 16 * 3'600'000;
    std::vector<UsageRecord> records = {at(day - 1, 2, "a"), at(day, 3, "b"),          at(day + 5, 2, " a"),
                                        at(day + 86'399'999, 4, "c"), at(day + 86'400'000, 2, "a")};
    // Only this record has project "~/x", so the proj cases pick it alone.
    records[1].project = "~/x";
    struct Case {
        const char* raw;
        std::vector<std::int64_t> times;
    };
    const Case cases[] = {
        {"from=2025-03-07&to=2025-03-07&dir=asc", {day, day + 5, day + 86'399'999}},
        {"from=%202025-03-07%09&dir=asc", {day, day + 5, day + 86'399'999, day + 86'400'000}},
        {"from=++&to=2025-3-6", {day - 1}},
        {"agents=", {}},
        {"agents=%2B2,%203%20,x,-1,256&dir=asc", {day - 1, day, day + 5, day + 86'400'000}},
        {"agents=002,,+&dir=asc", {day - 1, day + 5, day + 86'400'000}},
        {"models=a,,c&dir=asc", {day - 1, day + 86'399'999, day + 86'400'000}},
        {"models=+a", {day + 5}},
        {"models=", {day + 86'400'000, day + 86'399'999, day + 5, day, day - 1}},
        {"proj=~/x", {day}},
        {"proj=&agents=3", {day}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(row_times(records, c.raw), c.times) << c.raw;
}

// A day of the query is a local day of the process time zone: 2025-11-02 in New York has 25 hours.
TEST(RecordsQuery, DaysAreLocalDaysOfTheProcessTimeZone)
{
    // This day has 25 hours, so a to bound on it must reach next - 1 rather than 24 hours after
    // day.
    veloxa::test::ZoneGuard zone("America/New_York");
    const std::int64_t day = 1'762'056'000'000, next = day + 25 * 3'600'000; // 2025-11-02T00:00:00-04:00
    const std::vector<UsageRecord> records = {at(day - 1, 2, "a"), at(day, 2, "a"), at(next - 1, 2, "a"),
                                              at(next, 2, "a")};
    EXPECT_EQ(row_times(records, "from=2025-11-02&to=2025-11-02&dir=asc"), (std::vector<std::int64_t>{day, next - 1}));
    // A to on the previous day ends just before day, and a from on the following day starts at
    // next.
    EXPECT_EQ(row_times(records, "to=2025-11-01"), (std::vector<std::int64_t>{day - 1}));
    EXPECT_EQ(row_times(records, "from=2025-11-03"), (std::vector<std::int64_t>{next}));
}

TEST(RecordsQuery, BadDaysAreReportedWithTheValueQuoted)
{
    struct Case {
        const char* raw;
        const char* message;
    };
    const Case cases[] = {
        {"from=2025-02-30", "\"from\" must be YYYY-MM-DD, got \"2025-02-30\""},
        {"to=2025%2F03%2F07", "\"to\" must be YYYY-MM-DD, got \"2025/03/07\""},
        {"to=2025-03-07T00:00", "\"to\" must be YYYY-MM-DD, got \"2025-03-07T00:00\""},
        {"from=x&to=y", "\"from\" must be YYYY-MM-DD, got \"x\""},
        {"from=+2025-13-01", "\"from\" must be YYYY-MM-DD, got \" 2025-13-01\""},
        {"from=%22a%5C%00%09%0D%0A%7F%C2%A0%E2%80%8B\xC3\xA9",
         "\"from\" must be YYYY-MM-DD, got \"\\\"a\\\\\\0\\t\\r\\n\\u{7f}\\u{a0}\\u{200b}\xC3\xA9\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(query_text({}, c.raw), std::string("error: ") + c.message) << c.raw;
    // A leap day is valid, and a to made only of a non-ASCII space trims to nothing and sets no
    // bound.
    EXPECT_EQ(query_text({}, "from=2024-02-29&to=%E3%80%80"),
              "{\"dir\":\"desc\",\"limit\":50,\"offset\":0,\"rows\":[],\"sort\":\"t\",\"total\":0}");
}

TEST(RecordsQuery, SortIsStableWithAnAscendingTieBreak)
{
    std::vector<UsageRecord> records = {
        {AgentId{3}, "m", 100, 5, 1, 7, "b", "p"}, {AgentId{2}, "m", 100, 9, 1, 7, "z", "p"}, {AgentId{2}, "m", 100,
            1, 1, 7, "a", "q"},
        {AgentId{2}, "m", 100, 1, 1, 7, "a", "p"}, {AgentId{1}, "m", 200, 5, 1, 7, "a", "p"}, {AgentId{1}, "m", 50, 5,
            1, 7, "a", "p"},
        {AgentId{2}, "m", 100, 1, 1, 7, "a", "p"}};
    // Each row renders as agent, session, project and input, which are exactly the fields the
    // tie-break uses.
    auto order = [&](std::string_view raw) {
        auto filter = make_records_filter(parsed(raw)).value();
        std::string out;
        const auto reply = nlohmann::json::parse(select_records(records, filter));
        for (const auto& row : reply["rows"])
            out += std::to_string(row["a"].get<int>()) + row["s"].get<std::string>() + row["p"].get<std::string>() +
                   std::to_string(row["i"].get<int>()) + " ";
        return out;
    };
    // Equal cached counts everywhere: time, agent, session, project, model, input decide, both directions.
    EXPECT_EQ(order("sort=c&dir=asc"), "1ap5 2ap1 2ap1 2aq1 2zp9 3bp5 1ap5 ");
    EXPECT_EQ(order("sort=c"), "1ap5 2ap1 2ap1 2aq1 2zp9 3bp5 1ap5 ");
    // Descending by input: equal inputs oldest first.
    EXPECT_EQ(order("sort=i"), "2zp9 1ap5 3bp5 1ap5 2ap1 2ap1 2aq1 ");
    // Descending by time puts the t=200 row first and the t=50 row last. Both render as 1ap5, and
    // the t=100 rows between them follow the ascending tie-break.
    EXPECT_EQ(order("sort=t"), "1ap5 2ap1 2ap1 2aq1 2zp9 3bp5 1ap5 ");
}
