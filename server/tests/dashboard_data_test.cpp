#include "api/dashboard_data.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "model/json_text.hpp"
#include "model/time_format.hpp"

using veloxa::model::AgentId;

using namespace veloxa::api;
using veloxa::model::UsageRecord;

TEST(DashboardData, RecordsArrayInFixedMemberOrder)
{
    EXPECT_EQ(write_records_array({}), "[]");
    const std::vector<UsageRecord> records = {
        {AgentId{255}, "say \"hi\"\nnow", -5, 1, 2, 100000000000, "s\x1f", "~/\xC3\xA9/p"},
        {AgentId{0}, "bad\xFF", 7, 0, 0, 0, "", "\xE4\xB8"}};
    EXPECT_EQ(write_records_array(records),
              "[{\"a\":255,\"m\":\"say \\\"hi\\\"\\nnow\",\"t\":-5,\"i\":1,\"o\":2,\"c\":100000000000,"
              "\"s\":\"s\\u001f\",\"p\":\"~/\xC3\xA9/p\"},"
              "{\"a\":0,\"m\":\"bad\xEF\xBF\xBD\",\"t\":7,\"i\":0,\"o\":0,\"c\":0,\"s\":\"\",\"p\":\"\xEF\xBF\xBD\"}]");
}

TEST(DashboardData, RecordsArrayOfManyDistinctAndWidestValues)
{
    // More distinct texts than the writer remembers at once, revisited out of order, and every number at
    // its widest.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::vector<UsageRecord> records;
    std::string expected = "[";
    for (int k = 0; k < 12'000; ++k) {
        const std::string session = "s" + std::to_string((k * 7919) % 9'000);
        const std::string model = k % 3 == 0 ? std::string(300, 'x') + "\"" : "m";
        records.push_back({AgentId{200}, model, min, min, min, min, session, ""});
        if (k > 0)
            expected += ',';
        expected += "{\"a\":200,\"m\":";
        veloxa::model::append_json_string(expected, model);
        expected += ",\"t\":-9223372036854775808,\"i\":-9223372036854775808,\"o\":-9223372036854775808,"
                    "\"c\":-9223372036854775808,\"s\":\"" + session + "\",\"p\":\"\"}";
    }
    expected += ']';
    EXPECT_EQ(write_records_array(records), expected);
}

TEST(DashboardData, RecordValueInKeyOrder)
{
    EXPECT_EQ(veloxa::model::to_json_text(record_to_json({AgentId{9}, "m", 3, 4, 5, 6, "s", "p"})),
              "{\"a\":9,\"c\":6,\"i\":4,\"m\":\"m\",\"o\":5,\"p\":\"p\",\"s\":\"s\",\"t\":3}");
}

TEST(DashboardData, EnvelopeInFixedOrder)
{
    // 2025-03-07T16:30:00Z is 00:30 on 8 March at UTC+08:00.
    const std::int64_t now = veloxa::model::days_from_civil(2025, 3, 7) * 86'400'000 + 16 * 3'600'000 + 1'800'999;
    const auto names = agent_names({"Off \"one\"", "Two"});
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[2], "Claude Code");
    EXPECT_EQ(names[10], "Off \"one\"");
    EXPECT_EQ(write_data_head(now, names) + "[]}",
              "{\"generated_at\":\"2025-03-08T00:30:00\",\"agents\":[\"WorkBuddy\",\"Codex\",\"Claude Code\",\"Qwen\","
              "\"OpenCode\",\"pi\",\"Kimi\",\"iFlow\",\"Qoder\",\"Antigravity\",\"Off \\\"one\\\"\",\"Two\"],"
              "\"records\":[]}");
    EXPECT_EQ(agent_names({}).size(), 10u);
}
