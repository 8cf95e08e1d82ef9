// Runs the real veloxa-server: its start-up lines in order on a new and on an existing store, the ingest loop
// picking up appended and completed transcript lines, and a port that is already taken.
#include "raw_http_client.hpp"
#include "server_process.hpp"
#include "model/usage_record.hpp"
#include "state/store/store.hpp"
#include "state/store/stored_values.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <sqlite3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;

using Server = test::ServerProcess;

// Every line carries the same session, time and cache figures, and only output_tokens varies, so
// the stored o column shows which line a record came from; the kill test relies on this.
std::string claude_line(std::int64_t output)
{
    return R"({"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-444455556666","timestamp":"2026-03-01T12:00:00Z","cwd":"/w","message":{"model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":)" +
           std::to_string(output) + "}}}";
}

void append(const std::filesystem::path& file, const std::string& text)
{
    // Opened in append mode, and closed and flushed when the function returns, so the server sees
    // the whole text once append is done.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

// Polls every 50 ms, then reads the count once more after the deadline, so a limit too short for
// the loop still gets one check.
bool wait_count(const std::filesystem::path& db, std::int64_t wanted, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (test::stored_record_count(db) == wanted)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return test::stored_record_count(db) == wanted;
}

// Only text that ends with a newline is kept, so a partly written last line is dropped: "a\n\nb"
// gives "a" and "".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(ServerStartup, LinesInOrderThenTheLoopStoresNewLines)
{
    test::TempDir home;
    const auto transcript = home / ".claude/projects/p/s.jsonl";
    test::write_file(transcript, claude_line(1) + "\n" + claude_line(2) + "\n");
    const auto db = home / ".veloxa/veloxa.db";
    {
        Server server(home.path(), {"--port", "0", "--db", db.string()});
        auto port = server.wait_serving(60s);
        ASSERT_TRUE(port) << server.err();
        auto lines = lines_of(server.err());
        // A new store prints exactly 16 lines: 11 migrations, the scan, ready, pages and warning
        // lines, and last the serving line.
        ASSERT_EQ(lines.size(), 16u) << server.err();
        for (int i = 0; i < 11; ++i)
            EXPECT_TRUE(lines[i].starts_with("migration applied: ")) << lines[i];
        EXPECT_EQ(lines[11], "scanning… (db loaded 0 records)");
        // Both transcript lines are stored by the first scan, before anything is served.
        EXPECT_TRUE(std::regex_match(lines[12], std::regex("ready: 2 records in [0-9]+ ms"))) << lines[12];
        // No page is installed: each is a placeholder, and the line says where they were looked for.
        EXPECT_EQ(lines[13], "pages not found or not readable, placeholders served: dashboard.html, settings.html, "
                             "about.html, sources.html (looked in " +
                                 (home / ".veloxa").string() + ", " + std::filesystem::current_path().string() +
                                 ", " + (home / "data").string() + ")");
        EXPECT_EQ(lines[14], "WARNING: a vendored asset is missing from this build (see vendor/README.md)");
        // The serving line comes last and names the port that wait_serving parsed, so requests can
        // follow at once.
        EXPECT_EQ(lines[15], "serving on http://127.0.0.1:" + std::to_string(*port) + " (db: " + db.string() + ")");
        EXPECT_EQ(test::stored_record_count(db), 2);

        std::string page = test::http_exchange(*port, test::make_request("GET", "/", *port));
        // VELOXA_DATA_DIR is an empty folder, so the placeholder page is what gets served.
        EXPECT_EQ(test::body_of(page), "<h1>Veloxa dashboard.html</h1>");

        // A new line is stored within two seconds; a partial line only once it is complete.
        append(transcript, claude_line(3) + "\n");
        EXPECT_TRUE(wait_count(db, 3, 3s));
        const std::string fourth = claude_line(4);
        // The first 40 characters carry no newline, so after 1.5 s the count must still be 3; only
        // the rest, with its newline, makes it 4.
        append(transcript, fourth.substr(0, 40));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(test::stored_record_count(db), 3);
        append(transcript, fourth.substr(40) + "\n");
        EXPECT_TRUE(wait_count(db, 4, 3s));
    }
    {
        // A second start with nothing new: the same figure twice and no "incremental" line.
        Server again(home.path(), {"--port", "0", "--db", db.string()});
        ASSERT_TRUE(again.wait_serving(60s)) << again.err();
        auto lines = lines_of(again.err());
        ASSERT_GE(lines.size(), 3u);
        // Nothing was appended since the last run, so the loaded figure and the ready figure are
        // both 4.
        EXPECT_EQ(lines[0], "scanning… (db loaded 4 records)");
        EXPECT_TRUE(lines[1].starts_with("ready: 4 records in ")) << lines[1];
        EXPECT_EQ(again.err().find("incremental"), std::string::npos);
    }
    {
        // New usage while the server was down is counted as incremental.
        append(transcript, claude_line(5) + "\n");
        Server third(home.path(), {"--port", "0", "--db", db.string()});
        ASSERT_TRUE(third.wait_serving(60s)) << third.err();
        auto lines = lines_of(third.err());
        ASSERT_GE(lines.size(), 3u);
        // The fifth line was written while no server ran and is reported on its own line right
        // after the scan line.
        EXPECT_EQ(lines[1], "incremental: +1 new records");
        EXPECT_TRUE(lines[2].starts_with("ready: 5 records in ")) << lines[2];
    }
}

TEST(ServerStartup, StoredStateThatDoesNotReadIsNamedAndStartsAfresh)
{
    test::TempDir home;
    const auto db = home / ".veloxa/veloxa.db";
    {
        std::filesystem::create_directories(db.parent_path());
        // Captures the repairs' lines that open_store prints, so they do not appear in the test's
        // output.
        testing::internal::CaptureStderr(); // the repairs' lines
        auto opened = state::open_store(db.string());
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened) << opened.error();
        // Three broken values: truncated JSON, valid JSON of the wrong shape (a number where the
        // check wants another form) and text that is not JSON, each expecting its own wording
        // below.
        ASSERT_TRUE(state::kv_set(**opened, state::stored::carried_meta.key, "{\"1|r.jsonl\": [").has_value());
        ASSERT_TRUE(state::kv_set(**opened, state::stored::project_roots.key, R"({"-w": 7})").has_value());
        ASSERT_TRUE(state::kv_set(**opened, state::stored::settings.key, "{lang").has_value());
    }
    Server server(home.path(), {"--port", "0", "--db", db.string()});
    auto port = server.wait_serving(60s);
    ASSERT_TRUE(port) << server.err();
    const std::string err = server.err();
    const std::string stored = "cannot read the stored ";
    const std::string in_store = " in " + db.string() + ": ";
    for (const std::string& line :
         {stored + "codex_meta" + in_store + "not a valid value; Codex and pi transcripts' metadata starts empty",
          stored + "proj_roots" + in_store + "not a valid value; project roots are learned again",
          stored + "prefs" + in_store + "not valid JSON; the default settings are used"})
        EXPECT_NE(err.find(line + "\n"), std::string::npos) << line << "\n" << err;
    // The OpenCode totals were never written, so no line may name them.
    EXPECT_EQ(err.find("oc_state"), std::string::npos) << err;
    const std::string reply = test::http_exchange(*port, test::make_request("GET", "/api/settings", *port));
    // Settings that cannot be read fall back to the defaults that this reply shows.
    EXPECT_EQ(test::body_of(reply), R"({"lang":"sys","theme":"auto"})");
}

// Runs `sql` on the SQLite file `db`, creating it.
void run_sql(const std::filesystem::path& db, const std::string& sql)
{
    // The parent folder is created first, since the OpenCode path does not exist yet in the
    // temporary HOME.
    std::filesystem::create_directories(db.parent_path());
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &connection), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free, and the connection is closed before the ASSERT,
    // which would otherwise return with it still open.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(connection);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// OpenCode's totals stored in a form that does not read, over a store that holds OpenCode's records: the
// current totals are taken over as for a store without them, so the history is not counted a second time.
TEST(ServerStartup, UnreadableOpenCodeTotalsOverItsRecordsStartFromTheCurrentTotals)
{
    test::TempDir home;
    const auto db = home / ".veloxa/veloxa.db";
    const auto opencode = home / ".local/share/opencode/opencode.db";
    // One session with input 900 and output 90, the same figures as the record inserted into the
    // store below.
    run_sql(opencode, "CREATE TABLE session (id TEXT PRIMARY KEY, time_updated INTEGER, tokens_input INTEGER, "
                      "tokens_output INTEGER); INSERT INTO session VALUES ('ses_a', 1700000000000, 900, 90)");
    {
        std::filesystem::create_directories(db.parent_path());
        testing::internal::CaptureStderr();
        auto opened = state::open_store(db.string());
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened) << opened.error();
        model::UsageRecord counted;
        counted.agent = model::AgentId::opencode;
        counted.model = "opencode";
        counted.t = 1700000000000;
        counted.input = 900;
        counted.output = 90;
        counted.session = "ses_a";
        counted.project = "opencode";
        ASSERT_EQ(state::insert_record(**opened, counted).value(), state::Insertion::added);
        // The stored totals are JSON, but the value for the session is text, not a number.
        ASSERT_TRUE(state::kv_set(**opened, state::stored::opencode_totals.key, R"({"ses_a": "lots"})").has_value());
    }
    Server server(home.path(), {"--port", "0", "--db", db.string()});
    ASSERT_TRUE(server.wait_serving(60s)) << server.err();
    EXPECT_NE(server.err().find("cannot read the stored oc_state in " + db.string() +
                                ": not a valid value; OpenCode's current totals are taken over without new records\n"),
              std::string::npos)
        << server.err();
    // Still one record: taking over the current totals counts none of the 900/90 history again.
    EXPECT_NE(server.err().find("ready: 1 records in "), std::string::npos) << server.err();
    EXPECT_EQ(test::stored_record_count(db), 1);

    // Later growth counts as usual, from the totals taken over.
    run_sql(opencode, "UPDATE session SET tokens_input = 950");
    ASSERT_TRUE(wait_count(db, 2, 5s)) << server.err();
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Raising input from 900 to 950 with output unchanged adds one row holding only the
    // difference, 50 input and 0 output.
    EXPECT_EQ(test::query_rows(connection, {"SELECT a, i, o, c FROM records ORDER BY id"}), "4|900|90|0\n4|50|0|0\n");
    sqlite3_close(connection);
}

TEST(ServerStartup, KilledAtRandomMomentsEveryLineIsStoredOnce)
{
    test::TempDir home;
    const auto transcript = home / ".claude/projects/p/s.jsonl";
    const auto db = home / ".veloxa/veloxa.db";
    test::write_file(transcript, "");
    // 150 lines at one every 25 ms take at least 3.75 s, enough for several server lives.
    constexpr int total_lines = 150;
    std::atomic<bool> writing{true};
    std::thread writer([&]() {
        for (int i = 1; i <= total_lines; ++i) {
            append(transcript, claude_line(i) + "\n");
            std::this_thread::sleep_for(25ms);
        }
        writing = false;
    });
    // A fixed seed makes the sequence of lifetimes (200 to 1500 ms) the same on every run.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> lifetime_ms(200, 1500);
    while (writing) {
        Server server(home.path(), {"--port", "0", "--db", db.string()});
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
        // Leaving the scope kills it with SIGKILL, wherever it is.
    }
    writer.join();
    // A last server, left running, stores whatever the killed ones had not yet stored.
    Server last(home.path(), {"--port", "0", "--db", db.string()});
    ASSERT_TRUE(last.wait_serving(60s)) << last.err();
    EXPECT_TRUE(wait_count(db, total_lines, 5s)) << test::stored_record_count(db);

    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // Exactly 150 records (from wait_count), with 150 distinct outputs from 1 to 150, means every
    // line was stored once: none lost, none twice.
    ASSERT_EQ(sqlite3_prepare_v2(connection, "SELECT COUNT(DISTINCT o), MIN(o), MAX(o) FROM records", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(statement, 0), total_lines);
    EXPECT_EQ(sqlite3_column_int64(statement, 1), 1);
    EXPECT_EQ(sqlite3_column_int64(statement, 2), total_lines);
    sqlite3_finalize(statement);
    sqlite3_close(connection);
}

TEST(ServerStartup, TakenPortWritesNoServingLineAndEndsTheProcess)
{
    test::TempDir home;
    // A socket bound to loopback with port 0 gets a free port from the system; getsockname reads
    // it back, and listen keeps it taken.
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    Server server(home.path(), {"--port", port, "--db", (home / "v.db").string()});
    auto status = server.wait_exit(60s);
    ::close(taken);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // The start-up lines up to "ready", then the failure; no line claims to serve.
    std::string err = server.err();
    auto lines = lines_of(err);
    ASSERT_GE(lines.size(), 3u) << err;
    // The warning line is the last one before the failure, and the listen error comes after it as
    // the final line.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("WARNING: a vendored asset is missing")) << err;
    EXPECT_TRUE(lines.back().starts_with("cannot listen on 127.0.0.1:" + port + ": ")) << err;
    EXPECT_EQ(err.find("serving on"), std::string::npos) << err;
}

} // namespace
} // namespace veloxa
