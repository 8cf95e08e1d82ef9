#include "ingest/opencode_reader.hpp"

#include "env_guard.hpp"
#include "model/time_format.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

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

    // Runs `sql` on the live database, which OpenCode keeps in write-ahead mode.
    void exec(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        int rc = sqlite3_exec(db, ("PRAGMA journal_mode=WAL;" + sql).c_str(), nullptr, nullptr, &error);
        std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message;
    }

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
    EXPECT_EQ(state["ses_1"], (std::vector<std::int64_t>{100, 10, 0}));

    struct Step {
        const char* update;
        std::optional<std::array<std::int64_t, 3>> record; // i, o, c
        std::vector<std::int64_t> state;
    };
    const Step steps[] = {
        {"tokens_input = 150", std::array<std::int64_t, 3>{50, 0, 0}, {150, 10, 0}},
        // input shrinks while output grows: only the growth counts, the stored input follows
        {"tokens_input = 120, tokens_output = 15", std::array<std::int64_t, 3>{0, 5, 0}, {120, 15, 0}},
        // totals that only shrink give nothing and stay
        {"tokens_input = 1, tokens_output = 1", std::nullopt, {120, 15, 0}},
        // cache read counts into input and into cached; cache write into input only
        {"tokens_input = 120, tokens_output = 15, tokens_cache_read = 30, tokens_cache_write = 7",
         std::array<std::int64_t, 3>{37, 0, 30}, {157, 15, 30}},
        // nothing changed: nothing
        {"tokens_input = 120", std::nullopt, {157, 15, 30}},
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

TEST_F(OpenCodeReaderTest, short_stored_totals_count_missing_numbers_as_zero)
{
    exec(full_schema);
    exec("INSERT INTO session VALUES ('ses_1', 'm', 1, 1700000000000, 100, 10, 5, 0, '')");
    OpenCodeState state{{"ses_1", {90}}};
    OpenCodeScan scan = read_opencode_db(state, OpenCodeMode::Records);
    ASSERT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.records[0].input, 15);
    EXPECT_EQ(scan.records[0].output, 10);
    EXPECT_EQ(scan.records[0].cached, 5);
    EXPECT_EQ(scan.records[0].project, "opencode");
    EXPECT_EQ(state["ses_1"], (std::vector<std::int64_t>{105, 10, 5}));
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
    EXPECT_EQ(state["c"], (std::vector<std::int64_t>{3, 0, 3}));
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

TEST_F(OpenCodeReaderTest, empty_data_home_reads_relative_to_working_directory)
{
    EnvGuard empty("XDG_DATA_HOME", "");
    EXPECT_EQ(opencode_db_path(), fs::path("opencode/opencode.db"));
}

} // namespace
} // namespace veloxa::ingest
