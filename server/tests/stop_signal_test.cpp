// A stop signal while the real veloxa-server is in the middle of long work: a first start's pass over a large
// history (reading it, then storing it in one transaction) and the start-up load of a large store. The server
// ends at once with status 0 and its store closed; what it had not committed is read again by the next start,
// whose totals are exactly those of --scan.
#include "server_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sqlite3.h>
#include <string_view>
#include <thread>
#include <utility>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;

constexpr int transcripts = 600;
constexpr int lines_per_transcript = 200;
constexpr std::int64_t usage_lines = std::int64_t{transcripts} * lines_per_transcript;

// Claude Code transcripts as it writes them, every assistant line a response of its own (its own message and
// request ids) whose output count tells it apart: 1, 2, 3, ... over the whole home. A first pass over them
// reads for a second or two and stores for longer, in one transaction whose pages spill into the log (they
// outgrow the larger page cache that such a transaction takes, `bulk_page_cache_kib`).
void write_large_home(const std::filesystem::path& home)
{
    std::int64_t output = 0;
    for (int file = 0; file < transcripts; ++file) {
        const std::string session = "5e55" + std::to_string(10000 + file) + "-aaaa-bbbb-cccc-0123456789ab";
        const auto path = home / ".claude/projects" / ("-w-p" + std::to_string(file % 20)) / (session + ".jsonl");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        for (int line = 0; line < lines_per_transcript; ++line) {
            ++output;
            const std::string time = test::iso_ms(1772366400000 + output * 1000);
            out << R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/w/p","sessionId":")" << session
                << R"(","version":"2.0.14","type":"user","message":{"role":"user","content":"go on"},"uuid":"u)" << output
                << R"(","timestamp":")" << time << "\"}\n";
            out << R"({"parentUuid":"u)" << output << R"(","isSidechain":false,"userType":"external","cwd":"/w/p","sessionId":")"
                << session << R"(","version":"2.0.14","message":{"id":"msg_)" << output
                << R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"ok"}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":3,"cache_creation_input_tokens":20,"cache_read_input_tokens":400,"output_tokens":)"
                << output << R"(,"service_tier":"standard"}},"requestId":"req_)" << output
                << R"(","type":"assistant","uuid":"a)" << output << R"(","timestamp":")" << time << "\"}\n";
        }
    }
}

std::filesystem::path with_suffix(const std::filesystem::path& file, const char* suffix)
{
    std::filesystem::path named = file;
    named += suffix;
    return named;
}

std::string query(const std::filesystem::path& db, const char* sql)
{
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(connection);
        return "cannot open";
    }
    std::string result = test::query_rows(connection, {sql});
    sqlite3_close(connection);
    return result;
}

// The store's records and read positions counted, and its sums.
std::string stored_totals(const std::filesystem::path& db)
{
    return query(db, "SELECT (SELECT count(*) FROM records), (SELECT count(*) FROM file_state), sum(i), sum(o), sum(c) "
                     "FROM records");
}

// The sum of the numbers that follow `key` in `text`, and how many there are.
std::pair<std::int64_t, std::int64_t> sum_after(std::string_view text, std::string_view key)
{
    std::pair<std::int64_t, std::int64_t> sum{0, 0};
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + key.size())) {
        sum.first += std::strtoll(text.data() + at + key.size(), nullptr, 10);
        ++sum.second;
    }
    return sum;
}

// The same figures from --scan's report, which counts the home with no store (its records' texts hold no
// key of a count: "i", "o" and "c" come once per record).
std::string scan_totals(const test::TempDir& home, std::size_t read_positions)
{
    ServerProcess scan(home.path(), {"--scan"});
    EXPECT_EQ(scan.wait_exit(120s), 0) << scan.err();
    const std::string report = scan.out();
    const auto [input, records] = sum_after(report, R"("i":)");
    const std::int64_t output = sum_after(report, R"("o":)").first;
    const std::int64_t cached = sum_after(report, R"("c":)").first;
    return std::to_string(records) + "|" + std::to_string(read_positions) + "|" + std::to_string(input) + "|" +
           std::to_string(output) + "|" + std::to_string(cached) + "\n";
}

// Waits up to `limit` until `ready` holds.
template <typename Ready>
bool wait_for(Ready ready, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::uintmax_t size_or_zero(const std::filesystem::path& file)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

// Stops `server` with SIGTERM: it ends with status 0 and its store closed, no log left beside it.
void expect_stopped_cleanly(ServerProcess& server, const std::filesystem::path& db)
{
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0) << server.err();
    EXPECT_TRUE(server.err().ends_with("stopping on SIGTERM: the store is closed\n")) << server.err();
    EXPECT_FALSE(std::filesystem::exists(with_suffix(db, "-wal")));
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok\n");
}

TEST(StopSignal, EndsAFirstPassAndTheStartUpLoadAtOnceAndTheNextStartReadsEverythingOnce)
{
    test::TempDir home;
    write_large_home(home.path());
    const auto db = home / "v.db";
    const std::vector<std::string> args{"--port", "0", "--db", db.string()};

    // While the first pass reads, and once its transaction has stored enough to spill pages into the log
    // (the log holds a few hundred kB before): the transaction is rolled back, so the store holds nothing of
    // the pass, neither records nor read positions. Waiting for the pass instead would have stored it all.
    enum class Moment { reading, storing };
    for (Moment moment : {Moment::reading, Moment::storing}) {
        SCOPED_TRACE(moment == Moment::reading ? "reading" : "storing");
        ServerProcess server(home.path(), args);
        ASSERT_TRUE(server.wait_stderr("scanning… (db loaded 0 records)", test::server_start_limit)) << server.err();
        if (moment == Moment::storing) {
            ASSERT_TRUE(wait_for([&] { return size_or_zero(with_suffix(db, "-wal")) > 2'000'000; }, 120s));
        }
        expect_stopped_cleanly(server, db);
        EXPECT_EQ(server.err().find("ready: "), std::string::npos) << server.err();
        EXPECT_EQ(stored_totals(db), "0|0|NULL|NULL|NULL\n");
    }

    {
        ServerProcess server(home.path(), args);
        ASSERT_TRUE(server.wait_serving(120s)) << server.err();
        expect_stopped_cleanly(server, db);
    }
    const std::string totals = scan_totals(home, transcripts);
    EXPECT_EQ(totals.substr(0, totals.find('|')), std::to_string(usage_lines));
    EXPECT_EQ(stored_totals(db), totals);

    // During the load of what the store holds, which comes before any of its lines: the store is as it was.
    std::filesystem::remove(with_suffix(db, ".lock"));
    {
        ServerProcess server(home.path(), args);
        const auto lock = with_suffix(db, ".lock");
        ASSERT_TRUE(wait_for([&] { return test::read_file(lock).find(" settled ") != std::string::npos; },
                             test::server_start_limit))
            << server.err();
        expect_stopped_cleanly(server, db);
    }
    EXPECT_EQ(stored_totals(db), totals);
    ServerProcess server(home.path(), args);
    ASSERT_TRUE(server.wait_serving(120s)) << server.err();
    const std::string loaded = "scanning… (db loaded " + std::to_string(usage_lines) + " records)";
    EXPECT_NE(server.err().find(loaded), std::string::npos) << server.err();
    expect_stopped_cleanly(server, db);
    EXPECT_EQ(stored_totals(db), totals);
}

} // namespace
} // namespace veloxa
