/*
 * Tests the /api/data body. data_body joins a head string and a record snapshot into a body that
 * is written in numbered pieces. Put together, the pieces must equal the head, the records array
 * as RecordJsonWriter writes it whole, and a closing brace, for any piece size. records_in narrows
 * a snapshot to a time range before it is written. write_data_head and agent_names build the
 * envelope that comes before the array.
 */
#include "api/dashboard_data.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "model/json_text.hpp"
#include "model/record_json.hpp"
#include "state/record_list.hpp"
#include "model/time_format.hpp"

#include "env_guard.hpp"

using veloxa::model::AgentId;

using namespace veloxa::api;
using veloxa::model::UsageRecord;

namespace {

// The head stops right before the records array, so an expected body is this head, an array and
// "}".
const std::string head = "{\"generated_at\":\"2025-03-08T00:30:00\",\"agents\":[\"a\"],\"records\":";

// The body written piece by piece, checking that every piece is as long as its share of the whole and that
// pieces come out the same when written again, in any order.
std::string snapshot_body(const veloxa::state::RecordSnapshot& records, std::size_t piece_bytes)
{
    // piece_bytes sets the target size of each piece. count() is the number of pieces and size()
    // is the total byte length.
    auto body = data_body(head, records, piece_bytes);
    std::string whole;
    std::string piece;
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < body->count(); ++k) {
        body->write(k, piece);
        if (k + 1 < body->count()) {
            // Every piece but the last is at least piece_bytes long, or as long as the whole body
            // when that is shorter. Only the last piece may be short.
            EXPECT_GE(piece.size(), std::min<std::size_t>(piece_bytes, body->size())) << "piece " << k;
        }
        whole += piece;
        pieces.push_back(piece);
    }
    EXPECT_EQ(whole.size(), body->size());
    // Writing the pieces again from last to first checks that write(k) depends on k alone and not
    // on earlier calls. The k-- > 0 form stops after k reaches 0 without wrapping the unsigned
    // index.
    for (std::size_t k = body->count(); k-- > 0;) {
        body->write(k, piece);
        EXPECT_EQ(piece, pieces[k]) << "piece " << k << " written again";
    }
    return whole;
}

std::string body_of(const std::vector<UsageRecord>& records, std::size_t piece_bytes)
{
    const veloxa::state::RecordList list(records);
    return snapshot_body(list.snapshot(), piece_bytes);
}

// The array as the records writer writes it whole.
std::string whole_array(const std::vector<UsageRecord>& records)
{
    // by_field puts the members in the order a, m, t, i, o, c, s, p.
    veloxa::model::RecordJsonWriter writer(veloxa::model::RecordMemberOrder::by_field, records.size());
    std::string array;
    writer.append_array(array, records);
    return array;
}

} // namespace

TEST(DashboardData, RecordsArrayInFixedMemberOrderWhateverThePieces)
{
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::vector<UsageRecord> records = {
        {AgentId{255}, "say \"hi\"\nnow", -5, 1, 2, 100000000000, "s\x1f", "~/\xC3\xA9/p"},
        {AgentId{0}, "bad\xFF", 7, 0, 0, 0, "", "\xE4\xB8"},
        {AgentId{2}, "\\ \t\r\b\f\x7f/", 1772366400000, 9, 99, 999, "\xF0\x9F\x98\x80", "~/\xE4\xB8\xAD\xE6\x96\x87"},
        {veloxa::test::custom_agent(0), "m", min, min, max, 10, "s", "p"}};
    const std::string expected =
        "[{\"a\":255,\"m\":\"say \\\"hi\\\"\\nnow\",\"t\":-5,\"i\":1,\"o\":2,\"c\":100000000000,"
        "\"s\":\"s\\u001f\",\"p\":\"~/\xC3\xA9/p\"},"
        "{\"a\":0,\"m\":\"bad\xEF\xBF\xBD\",\"t\":7,\"i\":0,\"o\":0,\"c\":0,\"s\":\"\",\"p\":\"\xEF\xBF\xBD\"},"
        "{\"a\":2,\"m\":\"\\\\ \\t\\r\\b\\f\x7f/\",\"t\":1772366400000,\"i\":9,\"o\":99,\"c\":999,"
        "\"s\":\"\xF0\x9F\x98\x80\",\"p\":\"~/\xE4\xB8\xAD\xE6\x96\x87\"},"
        "{\"a\":" + std::to_string(veloxa::test::custom_number(0)) +
        ",\"m\":\"m\",\"t\":-9223372036854775808,\"i\":-9223372036854775808,\"o\":9223372036854775807,"
        "\"c\":10,\"s\":\"s\",\"p\":\"p\"}]";
    ASSERT_EQ(whole_array(records), expected);
    // Piece sizes run from 1 byte, smaller than any record, to 1 << 17 (131072) bytes, larger than
    // the whole body.
    for (std::size_t piece_bytes : {1, 2, 100, 200, 1 << 17}) {
        SCOPED_TRACE(piece_bytes);
        EXPECT_EQ(body_of(records, piece_bytes), head + expected + "}");
        // With no records the body is the head, "[]" and "}".
        EXPECT_EQ(body_of({}, piece_bytes), head + "[]}");
    }
}

TEST(DashboardData, ManyRecordsAcrossManyPieces)
{
    // More distinct texts than the writer remembers at once, revisited out of order, every number at each
    // width, and enough records for hundreds of pieces of the size the route uses.
    std::vector<UsageRecord> records;
    std::int64_t power = 1;
    for (int k = 0; k < 60'000; ++k) {
        // Multiplying by 7919 modulo 9000 revisits 9000 session names out of order: k = 1 gives
        // s7919 and k = 2 gives s6838.
        const std::string session = "s" + std::to_string((k * 7919) % 9'000);
        const std::string model = k % 3 == 0 ? std::string(300, 'x') + "\"" : "m";
        // power runs 10, 100, up to 10^18 and then back to 1, because 10^18 exceeds max / 10
        // (about 9.22e17). This way t, i and o take every digit count.
        power = power > std::numeric_limits<std::int64_t>::max() / 10 ? 1 : power * 10;
        records.push_back({AgentId{static_cast<std::uint8_t>(k % 256)}, model, -power, power - 1, power, k, session,
                           k % 7 == 0 ? "~/\xE9\xA1\xB9\xE7\x9B\xAE" : ""});
    }
    const std::string expected = head + whole_array(records) + "}";
    // The body must exceed 50 pieces of 1 << 17 bytes, that is 6553600 bytes.
    ASSERT_GT(expected.size(), 50u * (1 << 17));
    EXPECT_EQ(body_of(records, 1 << 17), expected);
    // An odd piece size makes the piece edges fall inside records and escapes.
    EXPECT_EQ(body_of(records, 4'099), expected);
    const veloxa::state::RecordList list(records);
    // The overload without a piece size must give the same total length.
    EXPECT_EQ(data_body(head, list.snapshot())->size(), expected.size());
}

TEST(DashboardData, ARangeIsWrittenAsAListOfItsRecordsAlone)
{
    std::vector<UsageRecord> records;
    // The timestamp is k / 2, so time n holds the records at indexes 2n and 2n + 1.
    for (int k = 0; k < 40; ++k)
        records.push_back({AgentId{static_cast<std::uint8_t>(k % 3)}, "m" + std::to_string(k), k / 2, k, 1, 2, "s", "p"});
    const veloxa::state::RecordList list(records);
    struct Case {
        std::optional<std::int64_t> since, before;
        std::size_t first, last;
    };
    // since is inclusive and before is exclusive: {5, 12} keeps times 5 to 11, indexes 10 to 24.
    // An absent bound is open, since == before gives nothing, and bounds outside the data clamp to
    // it.
    for (const Case& c : {Case{5, 12, 10, 24}, Case{std::nullopt, 1, 0, 2}, Case{19, std::nullopt, 38, 40},
                          Case{7, 7, 14, 14}, Case{-3, 100, 0, 40}, Case{100, std::nullopt, 40, 40}}) {
        const auto part = records_in(list.snapshot(), {c.since, c.before});
        const std::vector<UsageRecord> expected(records.begin() + static_cast<std::ptrdiff_t>(c.first),
                                                records.begin() + static_cast<std::ptrdiff_t>(c.last));
        for (std::size_t piece_bytes : {1, 64, 1 << 17}) {
            SCOPED_TRACE(std::to_string(c.first) + " to " + std::to_string(c.last) + ", pieces of " + std::to_string(piece_bytes));
            EXPECT_EQ(snapshot_body(part, piece_bytes), head + whole_array(expected) + "}");
        }
    }
}

TEST(DashboardData, RecordValueInKeyOrder)
{
    std::string text;
    veloxa::model::RecordJsonWriter(veloxa::model::RecordMemberOrder::by_key, 1)
        .append(text, {AgentId{9}, "m", 3, 4, 5, 6, "s", "p"});
    // by_key writes the members in alphabetical key order.
    EXPECT_EQ(text, "{\"a\":9,\"c\":6,\"i\":4,\"m\":\"m\",\"o\":5,\"p\":\"p\",\"s\":\"s\",\"t\":3}");
}

TEST(DashboardData, EnvelopeInFixedOrder)
{
    veloxa::test::ZoneGuard zone("Asia/Shanghai");
    // 2025-03-07T16:30:00Z is 00:30 on 8 March at UTC+08:00.
    const std::int64_t now = veloxa::model::days_from_civil(2025, 3, 7) * 86'400'000 + 16 * 3'600'000 + 1'800'999;
    // Custom names follow the 10 built-in agent names, so two names give 12.
    const auto names = agent_names({"Off \"one\"", "Two"});
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[2], "Claude Code");
    EXPECT_EQ(names[10], "Off \"one\"");
    // Custom names are JSON-escaped inside the agents array.
    EXPECT_EQ(write_data_head(now, names) + "[]}",
              "{\"generated_at\":\"2025-03-08T00:30:00\",\"agents\":[\"WorkBuddy\",\"Codex\",\"Claude Code\",\"Qwen\","
              "\"OpenCode\",\"pi\",\"Kimi\",\"iFlow\",\"Qoder\",\"Antigravity\",\"Off \\\"one\\\"\",\"Two\"],"
              "\"records\":[]}");
    EXPECT_EQ(agent_names({}).size(), 10u);
    // The time is local: New York's winter time is UTC-5.
    veloxa::test::ZoneGuard new_york("America/New_York");
    // The same instant at UTC-5 is 11:30 on 7 March.
    EXPECT_TRUE(write_data_head(now, names).starts_with("{\"generated_at\":\"2025-03-07T11:30:00\",")) << write_data_head(now, names);
}
