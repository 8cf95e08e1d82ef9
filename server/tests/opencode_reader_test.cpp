#include "ingest/opencode_reader.hpp"

#include "env_guard.hpp"
#include "opencode_fixtures.hpp"
#include "model/time_format.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using veloxa::model::AgentId;

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;
using model::OpenCodeState;
using model::UsageRecord;
using test::EnvGuard;

constexpr const char* full_schema =
    "CREATE TABLE session (id TEXT PRIMARY KEY, model TEXT, time_created INTEGER, time_updated INTEGER, "
    "tokens_input INTEGER, tokens_output INTEGER, tokens_cache_read INTEGER, tokens_cache_write INTEGER, "
    "directory TEXT)";

// A home with OpenCode's data folder and a private TMPDIR, so the test can see every snapshot folder.
class OpenCodeReaderTest : public ::testing::Test {
protected:
    OpenCodeReaderTest()
        : home_env_("HOME", root_.path().string()),
          data_env_("XDG_DATA_HOME", (root_ / "share").string()),
          tmp_env_("TMPDIR", (root_ / "tmp").string())
    {
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "share/opencode");
    }

    void TearDown() override { EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "a snapshot folder was left"; }

    fs::path database() const { return root_ / "share/opencode/opencode.db"; }

    // Runs `sql` on the live database.
    void exec(const std::string& sql) { test::opencode_exec(database(), sql); }

    test::TempDir root_;
    EnvGuard home_env_;
    EnvGuard data_env_;
    EnvGuard tmp_env_;
};

TEST_F(OpenCodeReaderTest, missing_database_gives_nothing)
{
    OpenCodeState state;
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    EXPECT_TRUE(scan.records.empty());
    EXPECT_FALSE(scan.changed);
    EXPECT_TRUE(state.empty());
}

TEST_F(OpenCodeReaderTest, growth_of_totals_becomes_records)
{
    exec(full_schema);
    exec("INSERT INTO session VALUES ('ses_1', 'claude-3', 1, 1700000000000, 100, 10, 0, 0, "
         "'file:///elsewhere/p')");
    OpenCodeState state;
    OpenCodeScan first = read_opencode_db(state, OpenCodeMode::Records);
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_TRUE(first.changed);
    const UsageRecord& r = first.records[0];
    EXPECT_EQ(r.agent, AgentId{4});
    EXPECT_EQ(r.model, "claude-3");
    EXPECT_EQ(r.t, 1700000000000);
    EXPECT_EQ(r.input, 100);
    EXPECT_EQ(r.output, 10);
    EXPECT_EQ(r.cached, 0);
    EXPECT_EQ(r.project, "/elsewhere/p");
    EXPECT_EQ(state["ses_1"], (std::vector<std::int64_t>{100, 10, 0, 1}));

    struct Step {
        const char* update;
        std::optional<std::array<std::int64_t, 3>> record; // i, o, c
        std::vector<std::int64_t> state; // the fourth number: the counting rules
    };
    const Step steps[] = {
        {"tokens_input = 150", std::array<std::int64_t, 3>{50, 0, 0}, {150, 10, 0, 1}},
        // input shrinks while output grows: only the growth counts, the stored input follows
        {"tokens_input = 120, tokens_output = 15", std::array<std::int64_t, 3>{0, 5, 0}, {120, 15, 0, 1}},
        // totals that only shrink give nothing and stay
        {"tokens_input = 1, tokens_output = 1", std::nullopt, {120, 15, 0, 1}},
        // cache read counts into input and into cached; cache write into input only
        {"tokens_input = 120, tokens_output = 15, tokens_cache_read = 30, tokens_cache_write = 7",
         std::array<std::int64_t, 3>{37, 0, 30}, {157, 15, 30, 1}},
        // nothing changed: nothing
        {"tokens_input = 120", std::nullopt, {157, 15, 30, 1}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.update);
        exec(std::string("UPDATE session SET ") + step.update);
        OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
        if (step.record) {
            ASSERT_EQ(scan.records.size(), 1u);
            EXPECT_EQ(scan.records[0].input, (*step.record)[0]);
            EXPECT_EQ(scan.records[0].output, (*step.record)[1]);
            EXPECT_EQ(scan.records[0].cached, (*step.record)[2]);
            EXPECT_TRUE(scan.changed);
        } else {
            EXPECT_TRUE(scan.records.empty());
            EXPECT_FALSE(scan.changed);
        }
        EXPECT_EQ(state["ses_1"], step.state);
    }
}

TEST_F(OpenCodeReaderTest, baseline_takes_totals_over_without_records)
{
    exec(full_schema);
    exec("INSERT INTO session VALUES ('a', 'm', 1, 1700000000000, 1, 0, 0, 0, ''), "
         "('b', 'm', 1, 1700000000000, 0, 2, 0, 0, ''), ('c', 'm', 1, 1700000000000, 0, 0, 3, 0, ''), "
         "('idle', 'm', 1, 1700000000000, 0, 0, 0, 9, '')");
    OpenCodeState state;
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Baseline);
    EXPECT_TRUE(scan.records.empty());
    EXPECT_TRUE(scan.changed);
    EXPECT_EQ(state.size(), 3u); // a session with no input, output or cache read is not selected
    EXPECT_EQ(state["c"], (std::vector<std::int64_t>{3, 0, 3, 1}));
}

TEST_F(OpenCodeReaderTest, older_schemas_adapt_and_unusable_ones_give_nothing)
{
    struct Case {
        const char* schema;
        const char* row;
        std::size_t records;
        const char* model;
        std::int64_t cached;
    };
    const Case cases[] = {
        {"CREATE TABLE session (id TEXT, model TEXT, time_updated INTEGER, tokens_input INTEGER, "
         "tokens_output INTEGER)",
         "('s', 'm', 1700000000000, 5, 6)", 1, "m", 0},
        {"CREATE TABLE session (id TEXT, time_created INTEGER, tokens_input INTEGER, tokens_output INTEGER, "
         "tokens_cache_read INTEGER)",
         "('s', 1700000000000, 5, 6, 4)", 1, "opencode", 4},
        // neither time column: the query cannot be prepared
        {"CREATE TABLE session (id TEXT, tokens_input INTEGER, tokens_output INTEGER)", "('s', 5, 6)", 0, "", 0},
        {"CREATE TABLE session (id TEXT, time_updated INTEGER, tokens_input INTEGER)", "('s', 1, 5)", 0, "", 0},
        {"CREATE TABLE other (id TEXT)", "('s')", 0, "", 0},
        // Columns of any name are copied with the table that is read.
        {"CREATE TABLE session (id TEXT, \"a\"\"b\" TEXT, \"select\" INTEGER, time_updated INTEGER, "
         "tokens_input INTEGER, tokens_output INTEGER)",
         "('s', 'x', 1, 1700000000000, 5, 6)", 1, "opencode", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        fs::remove(database());
        fs::remove(database().string() + "-wal");
        fs::remove(database().string() + "-shm");
        std::string table = std::string(c.schema).find("other") != std::string::npos ? "other" : "session";
        exec(std::string(c.schema) + "; INSERT INTO " + table + " VALUES " + c.row);
        OpenCodeState state;
        OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
        ASSERT_EQ(scan.records.size(), c.records);
        EXPECT_EQ(scan.changed, c.records > 0);
        if (c.records > 0) {
            EXPECT_EQ(scan.records[0].model, c.model);
            EXPECT_EQ(scan.records[0].cached, c.cached);
        } else {
            EXPECT_TRUE(state.empty());
        }
    }
}

TEST_F(OpenCodeReaderTest, column_values_are_taken_as_stored_never_coerced)
{
    exec(full_schema);
    // A blob id is no text: skipped. 'lots' and 7.5 are no integers: 0.
    exec("INSERT INTO session VALUES (X'3432', 'm', 1, 1700000000000, 100, 1, 0, 0, ''), "
         "('texty', 'm', 1, 1700000000000, 'lots', 7.5, 3, 0, NULL)");
    OpenCodeState state;
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    ASSERT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.records[0].input, 3);
    EXPECT_EQ(scan.records[0].output, 0);
    EXPECT_EQ(scan.records[0].cached, 3);
    EXPECT_EQ(state.size(), 1u);
}

TEST_F(OpenCodeReaderTest, times_and_models)
{
    exec(full_schema);
    exec("INSERT INTO session VALUES "
         "('s1', '{\"modelID\":\"m1\",\"id\":\"x\"}', 1, 1000000001, 1, 0, 0, 0, ''), "
         "('s2', '\"quoted\"', 1, 1000000000000, 1, 0, 0, 0, ''), "
         "('s3', '', 1, 1000000000001, 1, 0, 0, 0, ''), "
         "('s4', '{\"other\":1}', 1, 1000000000, 1, 0, 0, 0, ''), "
         "('s5', NULL, 1, 0, 1, 0, 0, 0, ''), "
         "('s6', '[1]', 1, 1700000000000, 1, 0, 0, 0, '')");
    std::int64_t before = model::now_ms();
    OpenCodeState state;
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    std::int64_t after = model::now_ms();
    ASSERT_EQ(scan.records.size(), 6u);
    EXPECT_EQ(scan.records[0].model, "m1");
    EXPECT_EQ(scan.records[0].t, 1000000001000);
    EXPECT_EQ(scan.records[1].model, "quoted");
    EXPECT_EQ(scan.records[1].t, 1000000000000000);
    EXPECT_EQ(scan.records[2].model, "opencode");
    EXPECT_EQ(scan.records[2].t, 1000000000001);
    EXPECT_EQ(scan.records[3].model, "opencode");
    EXPECT_EQ(scan.records[4].model, "opencode");
    EXPECT_EQ(scan.records[5].model, "[1]");
    for (int k : {3, 4}) {
        EXPECT_GE(scan.records[k].t, before);
        EXPECT_LE(scan.records[k].t, after);
    }
}

TEST_F(OpenCodeReaderTest, home_directory_shows_as_tilde)
{
    exec(full_schema);
    exec("INSERT INTO session VALUES ('s', 'm', 1, 1700000000000, 1, 0, 0, 0, 'file://" + root_.path().string() +
         "/p')");
    OpenCodeState state;
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    ASSERT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.records[0].project, "~/p");
}

TEST_F(OpenCodeReaderTest, unchanged_database_is_not_read_again_until_a_minute_passed)
{
    exec(full_schema);
    exec("INSERT INTO session VALUES ('s', 'm', 1, 1700000000000, 10, 0, 0, 0, '')");
    OpenCodeState state;
    OpenCodeWatch watch;
    ASSERT_EQ(read_opencode_db(state, OpenCodeMode::Records, watch).records.size(), 1u);

    // Forgetting the totals would give the record again, but the files did not change: no reading.
    OpenCodeState forgotten;
    EXPECT_TRUE(read_opencode_db(forgotten, OpenCodeMode::Records, watch).records.empty());
    EXPECT_TRUE(forgotten.empty());

    watch.last_read -= opencode_forced_read_interval;
    EXPECT_EQ(read_opencode_db(forgotten, OpenCodeMode::Records, watch).records.size(), 1u);

    // A write is seen at once.
    exec("UPDATE session SET tokens_input = 15");
    OpenCodeScan grown = read_opencode_db(state, OpenCodeMode::Records, watch);
    ASSERT_EQ(grown.records.size(), 1u);
    EXPECT_EQ(grown.records[0].input, 5);
}

TEST_F(OpenCodeReaderTest, damaged_database_is_skipped_and_state_kept)
{
    exec(full_schema);
    std::string rows = "INSERT INTO session VALUES ";
    for (int k = 0; k < 400; ++k)
        rows += std::string(k ? "," : "") + "('ses_" + std::to_string(k) + "', '" + std::string(200, 'm') +
                "', 1, 1700000000000, 100, 10, 0, 0, '')";
    exec(rows + "; PRAGMA wal_checkpoint(TRUNCATE)");
    OpenCodeState state{{"ses_1", {1, 1, 1}}};
    OpenCodeState before = state;
    {
        // Scribble over the middle of the table's pages.
        std::fstream file(database(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 * 3 + 100);
        std::string junk(3000, '\xff');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    EXPECT_TRUE(scan.records.empty());
    EXPECT_FALSE(scan.changed);
    EXPECT_EQ(state, before);
}

// Only the table that is read is copied and checked: OpenCode's other tables (its messages, most of the
// database) may be large or even damaged.
TEST_F(OpenCodeReaderTest, only_the_session_table_is_copied_and_checked)
{
    exec(full_schema);
    exec("CREATE TABLE part (id INTEGER PRIMARY KEY, data TEXT)");
    exec("INSERT INTO session VALUES ('ses_1', 'm', 1, 1700000000000, 100, 10, 0, 0, '')");
    std::string rows = "INSERT INTO part(data) VALUES ";
    for (int k = 0; k < 200; ++k)
        rows += std::string(k ? "," : "") + "('" + std::string(2000, 'p') + "')";
    exec(rows + "; PRAGMA wal_checkpoint(TRUNCATE)");
    // The parts' pages lie after the session table's: scribble over the last of them.
    const auto size = static_cast<std::streamoff>(fs::file_size(database()));
    {
        std::fstream file(database(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(size - 4096 + 8);
        std::string junk(2000, '\xff');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    OpenCodeState state;
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    ASSERT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.records[0].input, 100);
    EXPECT_EQ(scan.records[0].output, 10);
}

// One row of OpenCode's `message` table as it wrote them from February 2026: the usage in the JSON `data`.
std::string message_row(const std::string& id, const std::string& session, const std::string& role,
                        const std::string& tokens, std::int64_t created = 1767225600000)
{
    const std::string data = R"({"id":")" + id + R"(","sessionID":")" + session + R"(","role":")" + role +
                             R"(","modelID":"claude-sonnet-4","providerID":"anthropic","time":{"created":)" +
                             std::to_string(created) + R"(,"completed":)" + std::to_string(created + 900) +
                             R"(},"path":{"cwd":"/work/app","root":"/work/app"},"tokens":)" + tokens + "}";
    return "('" + id + "', '" + session + "', " + std::to_string(created) + ", " + std::to_string(created) + ", '" +
           data + "')";
}

std::string tokens(std::int64_t input, std::int64_t output, std::int64_t read, std::int64_t write)
{
    return R"({"input":)" + std::to_string(input) + R"(,"output":)" + std::to_string(output) +
           R"(,"reasoning":0,"cache":{"read":)" + std::to_string(read) + R"(,"write":)" + std::to_string(write) + "}}";
}

// Before OpenCode kept totals in its session rows, they lived only in its messages: a session's totals are
// the sums over its assistant messages, which is what OpenCode's migration later writes into the new
// columns, so the upgrade adds nothing.
TEST_F(OpenCodeReaderTest, sums_over_messages_stand_in_for_missing_session_totals)
{
    exec("CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, directory TEXT, title TEXT, "
         "time_created INTEGER, time_updated INTEGER); "
         "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, time_updated INTEGER, "
         "data TEXT); CREATE INDEX message_session ON message(session_id)");
    exec("INSERT INTO session VALUES ('ses_a', 'p', '/work/app', 'a', 1767225600000, 1767225700000), "
         "('ses_b', 'p', '/work/lib', 'b', 1767225600000, 1767225800000), "
         "('ses_idle', 'p', '/work/app', 'c', 1767225600000, 1767225600000)");
    exec("INSERT INTO message VALUES " + message_row("msg_1", "ses_a", "user", tokens(0, 0, 0, 0)) + ", " +
         message_row("msg_2", "ses_a", "assistant", tokens(100, 20, 1000, 50)) + ", " +
         message_row("msg_3", "ses_a", "assistant", tokens(7, 3, 500, 0)) + ", " +
         // a user message never carries usage that counts, even when it holds figures
         message_row("msg_4", "ses_b", "user", tokens(999, 999, 999, 999)) + ", " +
         message_row("msg_5", "ses_b", "assistant", tokens(40, 4, 0, 0)) + ", " +
         // data that is no JSON, and a message of a session OpenCode no longer lists: nothing
         "('msg_6', 'ses_b', 1, 1, '{broken'), " + message_row("msg_7", "ses_gone", "assistant", tokens(5, 5, 5, 5)) +
         ", " + message_row("msg_8", "ses_idle", "user", tokens(0, 0, 0, 0)));
    OpenCodeState state;
    OpenCodeScan first = read_opencode_db(state, OpenCodeMode::Records);
    ASSERT_EQ(first.records.size(), 2u);
    const UsageRecord& a = first.records[0];
    EXPECT_EQ(a.agent, AgentId::opencode);
    EXPECT_EQ(a.model, "claude-sonnet-4");
    EXPECT_EQ(a.t, 1767225700000);
    EXPECT_EQ(a.input, 107 + 1500 + 50);
    EXPECT_EQ(a.output, 23);
    EXPECT_EQ(a.cached, 1500);
    EXPECT_EQ(a.session, "ses_a");
    EXPECT_EQ(a.project, "/work/app");
    EXPECT_EQ(first.records[1].input, 40);
    EXPECT_EQ(first.records[1].output, 4);
    EXPECT_EQ(first.records[1].project, "/work/lib");
    EXPECT_EQ(state["ses_a"], (std::vector<std::int64_t>{1657, 23, 1500, 1}));
    EXPECT_EQ(state.count("ses_idle"), 0u);

    // A new answer in one session: only its growth.
    exec("INSERT INTO message VALUES " +
         message_row("msg_9", "ses_b", "assistant", tokens(10, 6, 200, 0), 1767225900000));
    OpenCodeScan second = read_opencode_db(state, OpenCodeMode::Records);
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].session, "ses_b");
    EXPECT_EQ(second.records[0].input, 210);
    EXPECT_EQ(second.records[0].output, 6);
    EXPECT_EQ(second.records[0].cached, 200);

    // OpenCode's upgrade adds the columns and fills them with the same sums: nothing new.
    exec("ALTER TABLE session ADD COLUMN tokens_input INTEGER; ALTER TABLE session ADD COLUMN tokens_output INTEGER; "
         "ALTER TABLE session ADD COLUMN tokens_reasoning INTEGER; "
         "ALTER TABLE session ADD COLUMN tokens_cache_read INTEGER; "
         "ALTER TABLE session ADD COLUMN tokens_cache_write INTEGER; "
         "UPDATE session SET tokens_input = 107, tokens_output = 23, tokens_reasoning = 0, tokens_cache_read = 1500, "
         "tokens_cache_write = 50 WHERE id = 'ses_a'; "
         "UPDATE session SET tokens_input = 50, tokens_output = 10, tokens_reasoning = 0, tokens_cache_read = 200, "
         "tokens_cache_write = 0 WHERE id = 'ses_b'; "
         "UPDATE session SET tokens_input = 0, tokens_output = 0, tokens_reasoning = 0, tokens_cache_read = 0, "
         "tokens_cache_write = 0 WHERE id = 'ses_idle'");
    OpenCodeScan upgraded = read_opencode_db(state, OpenCodeMode::Records);
    EXPECT_TRUE(upgraded.records.empty());
    EXPECT_FALSE(upgraded.changed);
}

// Counts in a message's JSON are read as the count rule reads them; nothing in them can overflow a sum.
TEST_F(OpenCodeReaderTest, message_counts_of_every_shape)
{
    exec("CREATE TABLE session (id TEXT, time_updated INTEGER); CREATE TABLE message (id TEXT, session_id TEXT, "
         "data); INSERT INTO session VALUES ('s', 1767225600000)");
    exec(R"(INSERT INTO message VALUES ('1', 's', '{"role":"assistant","tokens":{"input":12.9,"output":"7","cache":{"read":null}}}'), )"
         R"(('2', 's', '{"role":"assistant","tokens":{"input":9223372036854775807,"output":-5}}'), )"
         R"(('3', 's', '{"role":"assistant","tokens":{"input":99999999999999999999999}}'), )"
         R"(('4', 's', X'7B7D'), ('5', 's', 17), ('6', 's', '{"role":"assistant"}'))");
    OpenCodeState state;
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    ASSERT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.records[0].input, 12 + 100000000000 + 100000000000);
    EXPECT_EQ(scan.records[0].output, 0);
    EXPECT_EQ(scan.records[0].model, "opencode");
    EXPECT_EQ(scan.records[0].project, "opencode");
}

// Before its database OpenCode kept one JSON file per message; the files stay after OpenCode copies them into
// a new database, which then holds the same totals: they are read only while there is no database.
TEST_F(OpenCodeReaderTest, json_storage_is_read_until_a_database_holds_the_same_sessions)
{
    const fs::path storage = root_ / "share/opencode/storage";
    auto message = [&](const std::string& session, const std::string& id, const std::string& role,
                       const std::string& figures, std::int64_t created) {
        test::write_file(storage / "message" / session / (id + ".json"),
                         "{\n  \"id\": \"" + id + "\",\n  \"sessionID\": \"" + session + "\",\n  \"role\": \"" + role +
                             "\",\n  \"modelID\": \"gpt-5\",\n  \"providerID\": \"openai\",\n  \"time\": {\n    "
                             "\"created\": " + std::to_string(created) + ",\n    \"completed\": null\n  },\n  "
                             "\"path\": {\n    \"cwd\": \"/work/old\",\n    \"root\": \"/work/old\"\n  },\n  "
                             "\"tokens\": " + figures + "\n}\n");
    };
    test::write_file(storage / "session/proj1/ses_x.json",
                     R"({"id":"ses_x","projectID":"proj1","directory":"/work/app","title":"x",)"
                     R"("time":{"created":1735689600000,"updated":1735689700000}})");
    message("ses_x", "msg_1", "user", tokens(0, 0, 0, 0), 1735689600000);
    message("ses_x", "msg_2", "assistant", tokens(300, 30, 2000, 100), 1735689601000);
    message("ses_x", "msg_3", "assistant", tokens(5, 5, 0, 0), 1735689602000);
    message("ses_y", "msg_4", "assistant", tokens(11, 1, 0, 0), 1735689603000); // no session file
    test::write_file(storage / "message/ses_y/notes.txt", "not a message");
    test::write_file(storage / "message/ses_y/msg_5.json", "{\"role\":\"assistant\",\"tokens\":");

    OpenCodeState state;
    OpenCodeWatch watch;
    OpenCodeScan first = read_opencode_db(state, OpenCodeMode::Records, watch);
    ASSERT_EQ(first.records.size(), 2u);
    const UsageRecord& x = first.records[0];
    EXPECT_EQ(x.session, "ses_x");
    EXPECT_EQ(x.model, "gpt-5");
    EXPECT_EQ(x.t, 1735689700000);
    EXPECT_EQ(x.project, "/work/app");
    EXPECT_EQ(x.input, 305 + 2000 + 100);
    EXPECT_EQ(x.output, 35);
    EXPECT_EQ(x.cached, 2000);
    const UsageRecord& y = first.records[1];
    EXPECT_EQ(y.session, "ses_y");
    EXPECT_EQ(y.t, 1735689603000);
    EXPECT_EQ(y.project, "/work/old");
    EXPECT_EQ(y.input, 11);

    // Nothing changed: nothing read.
    EXPECT_TRUE(read_opencode_db(state, OpenCodeMode::Records, watch).records.empty());

    // A message rewritten with its final figures, and a new one: the growth.
    message("ses_x", "msg_3", "assistant", tokens(5, 9, 0, 0), 1735689602000);
    message("ses_x", "msg_6", "assistant", tokens(20, 2, 0, 0), 1735689604000);
    OpenCodeScan grown = read_opencode_db(state, OpenCodeMode::Records, watch);
    ASSERT_EQ(grown.records.size(), 1u);
    EXPECT_EQ(grown.records[0].input, 20);
    EXPECT_EQ(grown.records[0].output, 6);

    // OpenCode opens its new database and copies the sessions in: the same totals, nothing new; the files
    // stay and are no longer read.
    exec(full_schema);
    exec("INSERT INTO session VALUES ('ses_x', NULL, 1735689600000, 1735689700000, 325, 41, 2000, 100, "
         "'/work/app'), ('ses_y', NULL, 1735689600000, 1735689603000, 11, 1, 0, 0, '/work/old')");
    message("ses_y", "msg_7", "assistant", tokens(1000, 0, 0, 0), 1735689605000);
    OpenCodeScan moved = read_opencode_db(state, OpenCodeMode::Records, watch);
    EXPECT_TRUE(moved.records.empty());
    EXPECT_FALSE(moved.changed);
}

TEST_F(OpenCodeReaderTest, empty_data_home_reads_relative_to_working_directory)
{
    EnvGuard empty("XDG_DATA_HOME", "");
    EXPECT_EQ(opencode_db_path(), fs::path("opencode/opencode.db"));
}

enum class Era { storage, messages, totals };

struct EraCase {
    Era era;
    const char* name;
};
constexpr EraCase every_era[] = {
    {Era::storage, "JSON storage"}, {Era::messages, "message table"}, {Era::totals, "session totals"}};

void write_history(const test::OpenCodeHistory& history, Era era, const fs::path& data)
{
    fs::remove_all(data / "opencode");
    if (era == Era::storage)
        history.write_storage(data);
    else
        history.write_database(data / "opencode/opencode.db", era == Era::totals);
}

// The records of a reading by session, as "session model t i o c project".
std::vector<std::string> records_of(const OpenCodeScan& scan)
{
    std::vector<std::string> shown;
    for (const UsageRecord& r : scan.records)
        shown.push_back(r.session.str() + " " + r.model.str() + " " + std::to_string(r.t) + " " +
                        std::to_string(r.input) + " " + std::to_string(r.output) + " " + std::to_string(r.cached) + " " +
                        r.project.str());
    std::sort(shown.begin(), shown.end());
    return shown;
}

// Whichever store holds them, a fork's copies count once (in the session they were copied from), the fork
// counts what it did after the fork, and the output holds the reasoning once: for the older release's answer
// as its output stands, for the newer one's with its reasoning added.
TEST_F(OpenCodeReaderTest, a_fork_counts_only_its_own_answers_and_output_holds_the_reasoning_in_every_store)
{
    for (const auto& [era, name] : every_era) {
        SCOPED_TRACE(name);
        test::OpenCodeHistory history = test::forked_opencode_history();
        write_history(history, era, root_ / "share");
        OpenCodeState state;
        OpenCodeWatch watch; // what it keeps of the sessions it read stands for them while they do not change
        OpenCodeScan first = read_opencode_db(state, OpenCodeMode::Records, watch);
        EXPECT_EQ(records_of(first), (std::vector<std::string>{
                                         "ses_fork gpt-5 1775000401000 507 8 500 /work/app",
                                         "ses_src gpt-5 1775000201000 3310 120 3000 /work/app",
                                     }));

        // The fork answers again, and a fork of the fork copies all of it: only the new answer counts.
        history.turn("ses_fork", "msg_4", 1775000500000, {11, 2, 0, 0, 0, true});
        history.fork("ses_fork", "ses_fork2", 1775000600000);
        write_history(history, era, root_ / "share");
        OpenCodeScan second = read_opencode_db(state, OpenCodeMode::Records, watch);
        EXPECT_EQ(records_of(second), (std::vector<std::string>{"ses_fork gpt-5 1775000501000 11 2 0 /work/app"}));

        // Read again, with what was kept and afresh: nothing.
        watch.last_read -= opencode_forced_read_interval;
        EXPECT_TRUE(read_opencode_db(state, OpenCodeMode::Records, watch).records.empty());
        EXPECT_TRUE(read_opencode_db(state, OpenCodeMode::Records).records.empty());
    }
}

// Totals stored when Veloxa counted by older rules (three numbers or fewer: a fork's copies counted in the
// fork too, the output as stored) grew while that server was stopped: the growth counts once, by those rules,
// the totals are then kept by the current ones, and later growth counts by these.
TEST_F(OpenCodeReaderTest, growth_since_totals_stored_by_older_rules_counts_once_by_those_rules)
{
    // Stored totals shorter than three numbers lack what they lack; totals that shrank give nothing.
    exec(full_schema);
    exec("INSERT INTO session VALUES ('ses_1', 'm', 1, 1700000000000, 100, 10, 5, 0, ''), "
         "('ses_2', 'm', 1, 1700000000000, 50, 5, 0, 0, '')");
    OpenCodeState state{{"ses_1", {90}}, {"ses_2", {60, 9, 0}}};
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    EXPECT_EQ(records_of(scan), (std::vector<std::string>{"ses_1 m 1700000000000 15 10 5 opencode"}));
    EXPECT_TRUE(scan.changed);
    EXPECT_EQ(state["ses_1"], (std::vector<std::int64_t>{105, 10, 5, 1}));
    EXPECT_EQ(state["ses_2"], (std::vector<std::int64_t>{50, 5, 0, 1}));
    exec("UPDATE session SET tokens_input = 120 WHERE id = 'ses_1'");
    EXPECT_EQ(records_of(read_opencode_db(state, OpenCodeMode::Records)),
              (std::vector<std::string>{"ses_1 m 1700000000000 20 0 0 opencode"}));

    for (const auto& [era, name] : every_era) {
        SCOPED_TRACE(name);
        // What the older rules stored at their last reading of the forked history: the fork's copies in both
        // sessions, the output without the reasoning stored apart.
        test::OpenCodeHistory history = test::forked_opencode_history();
        state = {{"ses_src", {3310, 80, 3000}}, {"ses_fork", {3817, 83, 3500}}};

        // Meanwhile the fork answers, a fork of it answers, and so does the source.
        history.turn("ses_fork", "msg_4", 1775000500000, {11, 2, 6, 0, 0, true});
        history.fork("ses_fork", "ses_fork2", 1775000600000);
        history.turn("ses_src", "msg_5", 1775000700000, {40, 4, 9, 100, 0, true});
        history.turn("ses_fork2", "msg_6", 1775000800000, {1, 1, 1, 0, 0, true});
        write_history(history, era, root_ / "share");
        OpenCodeWatch watch;
        EXPECT_EQ(records_of(read_opencode_db(state, OpenCodeMode::Records, watch)),
                  (std::vector<std::string>{
                      "ses_fork gpt-5 1775000501000 11 2 0 /work/app",
                      "ses_fork2 gpt-5 1775000801000 1 2 0 /work/app",
                      "ses_src gpt-5 1775000701000 140 4 100 /work/app",
                  }));
        EXPECT_EQ(state["ses_src"], (std::vector<std::int64_t>{3450, 133, 3100, 1}));
        EXPECT_EQ(state["ses_fork"], (std::vector<std::int64_t>{518, 16, 500, 1}));

        // Read again, with what was kept and afresh (a restart, a rescan): nothing.
        watch.last_read -= opencode_forced_read_interval;
        EXPECT_TRUE(read_opencode_db(state, OpenCodeMode::Records, watch).records.empty());
        EXPECT_TRUE(read_opencode_db(state, OpenCodeMode::Records).records.empty());

        // Later growth counts by the current rules.
        history.turn("ses_fork", "msg_7", 1775000900000, {5, 1, 2, 0, 0, true});
        write_history(history, era, root_ / "share");
        EXPECT_EQ(records_of(read_opencode_db(state, OpenCodeMode::Records, watch)),
                  (std::vector<std::string>{"ses_fork gpt-5 1775000901000 5 3 0 /work/app"}));
    }
}

// A release from another channel writes opencode-<channel>.db beside opencode.db, and OPENCODE_DB names the
// file (absolute, or relative to the data folder): each is read, and a session two of them hold counts once,
// as the one that updated it last holds it.
TEST_F(OpenCodeReaderTest, every_database_of_the_data_folder_and_the_one_opencode_db_names_are_read)
{
    const fs::path folder = root_ / "share/opencode";
    auto database = [&](const fs::path& path, const std::string& rows) {
        test::opencode_exec(path, std::string(full_schema) + "; INSERT INTO session VALUES " + rows);
    };
    database(folder / "opencode.db", "('ses_a', 'm', 1, 1775000002000, 30, 3, 0, 0, '/work/a')");
    database(folder / "opencode-beta.db", "('ses_a', 'm', 1, 1775000001000, 20, 2, 0, 0, '/work/a'), "
                                          "('ses_b', 'm', 1, 1775000001000, 40, 4, 0, 0, '/work/b')");
    database(folder / "custom/my.db", "('ses_c', 'm', 1, 1775000001000, 50, 5, 0, 0, '/work/c')");
    database(root_ / "elsewhere/other.db", "('ses_d', 'm', 1, 1775000001000, 60, 6, 0, 0, '/work/d')");
    database(folder / "backup.db", "('ses_e', 'm', 1, 1775000001000, 70, 7, 0, 0, '/work/e')");

    const struct {
        std::optional<std::string> opencode_db;
        std::vector<std::string> files; // below the data folder, or absolute
        std::vector<std::string> records;
    } cases[] = {
        {std::nullopt,
         {"opencode.db", "opencode-beta.db"},
         {"ses_a m 1775000002000 30 3 0 /work/a", "ses_b m 1775000001000 40 4 0 /work/b"}},
        {"custom/my.db",
         {"opencode.db", "opencode-beta.db", "custom/my.db"},
         {"ses_a m 1775000002000 30 3 0 /work/a", "ses_b m 1775000001000 40 4 0 /work/b",
          "ses_c m 1775000001000 50 5 0 /work/c"}},
        {(root_ / "elsewhere/other.db").string(),
         {"opencode.db", "opencode-beta.db", (root_ / "elsewhere/other.db").string()},
         {"ses_a m 1775000002000 30 3 0 /work/a", "ses_b m 1775000001000 40 4 0 /work/b",
          "ses_d m 1775000001000 60 6 0 /work/d"}},
        // naming one of the folder's own: read once
        {"opencode-beta.db",
         {"opencode.db", "opencode-beta.db"},
         {"ses_a m 1775000002000 30 3 0 /work/a", "ses_b m 1775000001000 40 4 0 /work/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opencode_db.value_or("(unset)"));
        EnvGuard named("OPENCODE_DB", c.opencode_db);
        std::vector<std::string> expected;
        for (const std::string& file : c.files)
            expected.push_back(file.starts_with('/') ? file : (folder / file).string());
        EXPECT_EQ(opencode_db_files(), expected);
        OpenCodeState state;
        EXPECT_EQ(records_of(read_opencode_db(state, OpenCodeMode::Records)), c.records);
    }
}

} // namespace
} // namespace veloxa::ingest
