/*
 * Checks RecordJsonWriter against nlohmann::json. For each record the writer's text must equal
 * what the server's JSON writer gives for a JSON value with the same members, in key order or in
 * field order. bytes_of must give the exact length, and bytes_at_most must bound an array's length
 * from above. The tables cover strings needing escapes or replacement, numbers of every decimal
 * and binary width, and more distinct session texts than the writer keeps.
 */
#include "model/record_json.hpp"

#include "model/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace veloxa::model {
namespace {

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

// Texts with quotes, backslashes and controls, invalid and non-ASCII UTF-8, empty texts, the widest
// numbers and the largest agent id.
const std::vector<UsageRecord> table = {
    {AgentId{2}, "claude-x", 1772366400000, 115, 7, 100, "bc0a1e3d7f3c", "~/proj/\xC3\xA9"},
    {AgentId{255}, "", least, least, most, 0, "", ""},
    {AgentId{1}, "m \"q\" \\ \n\t\r\b\f\x01\x1f\x7f/", 0, 1, 2, 3, "bad \xC3\x28 utf8", "\xF0\x9F\x98\x80 \xE4\xB8\xAD"},
    {AgentId{0}, "cut \xE4\xB8", -1, 0, 0, least, "\xFF\xFE", "\xED\xA0\x80 surrogate"},
    {AgentId{255}, "same", most, most, most, most, "same", "same"},
};

// The record as a JSON value, written by the server's JSON writer: `nlohmann::json` sorts the members by
// key, `nlohmann::ordered_json` keeps them in the order set here, the record's field order.
template <typename Json>
std::string value_text(const UsageRecord& r)
{
    Json value = Json::object();
    value["a"] = agent_number(r.agent);
    value["m"] = r.model.str();
    value["t"] = r.t;
    value["i"] = r.input;
    value["o"] = r.output;
    value["c"] = r.cached;
    value["s"] = r.session.str();
    value["p"] = r.project.str();
    return to_json_text(value);
}

std::string value_text(const UsageRecord& r, RecordMemberOrder order)
{
    // by_key builds the reference with nlohmann::json, which sorts members. by_field uses
    // ordered_json, which keeps the order they are set.
    return order == RecordMemberOrder::by_key ? value_text<nlohmann::json>(r) : value_text<nlohmann::ordered_json>(r);
}

TEST(RecordJson, EachRecordIsTheTextOfItsJsonValueInEitherOrder)
{
    for (RecordMemberOrder order : {RecordMemberOrder::by_key, RecordMemberOrder::by_field}) {
        // Sized for the table's records; a later test sizes it for fewer than it writes.
        RecordJsonWriter writer(order, table.size());
        std::string expected_array = "[";
        for (const UsageRecord& record : table) {
            const std::string expected = value_text(record, order);
            SCOPED_TRACE(expected);
            // The leading text checks that append adds at the end without clearing the string.
            std::string text = "before ";
            writer.append(text, record);
            EXPECT_EQ(text, "before " + expected);
            // The bound for one record must cover its text, a comma and both brackets.
            EXPECT_LE(expected.size() + 3, writer.bytes_at_most({&record, 1})) << "room for it, a comma, brackets";
            EXPECT_EQ(expected.size(), writer.bytes_of(record));
            // size() > 1 means a record already follows "[", so a comma goes first.
            expected_array += (expected_array.size() > 1 ? "," : "") + expected;
        }
        std::string array;
        writer.append_array(array, table);
        EXPECT_EQ(array, expected_array + "]");
        EXPECT_LE(array.size(), writer.bytes_at_most(table));
    }
    std::string pinned;
    // The order by key is pinned byte for byte: a, c, i, m, o, p, s, t.
    RecordJsonWriter(RecordMemberOrder::by_key, 1).append(pinned, table[0]);
    EXPECT_EQ(pinned,
              "{\"a\":2,\"c\":100,\"i\":115,\"m\":\"claude-x\",\"o\":7,\"p\":\"~/proj/\xC3\xA9\","
              "\"s\":\"bc0a1e3d7f3c\",\"t\":1772366400000}");
}

TEST(RecordJson, NumbersOfEveryWidthAndTheirExactLength)
{
    // Each side of every power of ten and of two, either sign, and the ends of the range.
    std::vector<std::int64_t> values = {0, least, most, least + 1, most - 1, 1'000'000'000'000'000'000, -1'000'000'000'000'000'000};
    // The loop stops at 10^17, since the next power would pass most / 10. power * 10 - 1 still
    // reaches 10^18 - 1, and 10^18 itself is in the list above.
    for (std::int64_t power = 1; power <= most / 10; power *= 10)
        for (std::int64_t near : {power - 1, power, power + 1, power * 10 - 1})
            values.insert(values.end(), {near, -near});
    // Bits run up to 62, so 2^62 is the largest power tested; 2^63 - 1 is covered by most.
    for (int bits = 1; bits < 63; ++bits)
        for (std::int64_t near : {(std::int64_t{1} << bits) - 1, std::int64_t{1} << bits})
            values.insert(values.end(), {near, -near});
    for (RecordMemberOrder order : {RecordMemberOrder::by_key, RecordMemberOrder::by_field}) {
        RecordJsonWriter writer(order, values.size());
        for (std::int64_t value : values) {
            // The agent numbers sit on each digit-count boundary up to 255.
            for (int agent : {0, 9, 10, 99, 100, 255}) {
                const UsageRecord record{AgentId{static_cast<std::uint8_t>(agent)}, "m", value, value, value, value, "", ""};
                std::string text;
                writer.append(text, record);
                EXPECT_EQ(text, value_text(record, order));
                // bytes_of must equal the written length for every number and agent width.
                EXPECT_EQ(text.size(), writer.bytes_of(record)) << text;
            }
        }
    }
}

TEST(RecordJson, ManyMoreDistinctTextsThanRemembered)
{
    // Texts revisited out of order, more of them than the writer remembers, through a writer sized for
    // fewer records than it writes.
    std::vector<UsageRecord> records;
    std::string expected = "[";
    for (int k = 0; k < 12'000; ++k) {
        // (k * 7919) % 9000 revisits up to 9000 session texts out of order, and every fifth record
        // adds a quote, so its text needs escaping. The model alternates between two texts.
        const std::string session = "s" + std::to_string((k * 7919) % 9'000) + (k % 5 == 0 ? "\"" : "");
        records.push_back({AgentId{static_cast<std::uint8_t>(k % 256)}, k % 3 ? "m" : "model", k, 0, 0, 0, session, ""});
        expected += (k > 0 ? "," : "") + value_text(records.back(), RecordMemberOrder::by_key);
    }
    // A writer sized for one record must still write all 12,000 correctly.
    RecordJsonWriter writer(RecordMemberOrder::by_key, 1);
    std::string array;
    writer.append_array(array, records);
    EXPECT_EQ(array, expected + "]");
    // Two brackets plus one comma between each pair of records, plus each record's bytes_of, must
    // equal the array's length, so bytes_of stays exact for texts the writer no longer remembers.
    std::size_t summed = 2 + records.size() - 1;
    for (const UsageRecord& record : records)
        summed += writer.bytes_of(record);
    EXPECT_EQ(summed, array.size());
}

} // namespace
} // namespace veloxa::model
