// Runs the real veloxa-server with --scan on a small home and compares what it prints byte for byte.
#include "main/scan_mode.hpp"

#include "model/record_json.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace veloxa {
namespace {

namespace fs = std::filesystem;

struct ScanRun {
    // Holds the exit code, or 128 plus the signal number when the process was killed.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `veloxa-server --scan` with HOME and TMPDIR inside `home` and no other environment; standard output
// goes to `stdout_path` (a file in `home` unless given).
ScanRun run_scan(const fs::path& home, const std::string& stdout_path = "")
{
    fs::path out_file = stdout_path.empty() ? home / "stdout.txt" : fs::path(stdout_path);
    fs::path err_file = home / "stderr.txt";
    std::string home_var = "HOME=" + home.string();
    std::string tmp_var = "TMPDIR=" + (home / "tmp").string();
    fs::create_directories(home / "tmp");
    pid_t pid = ::fork();
    // The child redirects stdout and stderr to files, then execs the server with only HOME and
    // TMPDIR set. _exit(127) reports a failed exec without running the parent's atexit handlers or
    // flushing its stdio buffers.
    if (pid == 0) {
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        char bin[] = VELOXA_SERVER_BIN;
        char scan[] = "--scan";
        char* argv[] = {bin, scan, nullptr};
        char* envp[] = {home_var.data(), tmp_var.data(), nullptr};
        ::execve(VELOXA_SERVER_BIN, argv, envp);
        ::_exit(127);
    }
    ScanRun run;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // When a path such as /dev/full is given, the output is not read back.
    if (stdout_path.empty())
        run.out = test::read_file(out_file);
    run.err = test::read_file(err_file);
    return run;
}

// stderr must be exactly these two lines, and the group captures the loaded record count.
const std::regex stderr_lines("scanning…\nloaded ([0-9]+) records in [0-9]+ ms\n");
// The prefix {"generated_at":" is 17 characters, the timestamp 19 and the closing ", two more.
// That makes 38, which is why the tests compare substr(38).
const std::regex generated_at(R"(^\{"generated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d",)");

TEST(ScanModeTest, empty_home_prints_an_empty_list)
{
    test::TempDir home;
    ScanRun run = run_scan(home.path());
    EXPECT_EQ(run.status, 0);
    std::smatch lines;
    ASSERT_TRUE(std::regex_match(run.err, lines, stderr_lines)) << run.err;
    EXPECT_EQ(lines[1], "0");
    ASSERT_TRUE(std::regex_search(run.out, generated_at)) << run.out;
    EXPECT_EQ(run.out.substr(38), "\"records\":[]}\n");
}

TEST(ScanModeTest, prints_every_record_sorted_by_time_unclamped_and_stores_nothing)
{
    test::TempDir home;
    std::string h = home.path().string();
    auto claude = [&](const char* time, const char* usage) {
        return std::string(R"({"sessionId":"0d7f3a2e-1111-2222-3333-444455556666","timestamp":")") + time +
               R"(","cwd":")" + h + R"(/proj/é","message":{"model":"claude-x","usage":{)" + usage + "}}}\n";
    };
    // The two lines are written out of time order, and 200000000000 input tokens checks that
    // counts are not clamped. The second line's expected i of 110 is its 10 input plus its 100
    // cache-read tokens.
    test::write_file(home / ".claude/projects/-proj/s.jsonl",
                     claude("2026-03-01T12:00:05Z", R"("input_tokens":200000000000,"output_tokens":3)") +
                         claude("2026-03-01T12:00:00Z",
                                R"("input_tokens":10,"cache_read_input_tokens":100,"output_tokens":1)"));
    fs::create_directories(home / ".local/share/opencode");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / ".local/share/opencode/opencode.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE session (id TEXT, model TEXT, time_updated INTEGER, tokens_input INTEGER, "
                           "tokens_output INTEGER);"
                           "INSERT INTO session VALUES ('ses_abc', 'oc-model', 1772366402000, 7, 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    ScanRun run = run_scan(home.path());
    EXPECT_EQ(run.status, 0);
    std::smatch lines;
    ASSERT_TRUE(std::regex_match(run.err, lines, stderr_lines)) << run.err;
    EXPECT_EQ(lines[1], "3");
    ASSERT_TRUE(std::regex_search(run.out, generated_at)) << run.out;
    // Output is sorted by t, so the opencode row lands between the two Claude lines. The cwd under
    // the home is shown with "~".
    EXPECT_EQ(run.out.substr(38),
              R"("records":[)"
              R"({"a":2,"c":100,"i":110,"m":"claude-x","o":1,"p":"~/proj/é","s":"444455556666","t":1772366400000},)"
              R"({"a":4,"c":0,"i":7,"m":"oc-model","o":2,"p":"opencode","s":"ses_abc","t":1772366402000},)"
              R"({"a":2,"c":0,"i":200000000000,"m":"claude-x","o":3,"p":"~/proj/é","s":"444455556666","t":1772366405000})"
              "]}\n");
    // Nothing is stored: no data folder is created in the home, and tmp is left empty.
    EXPECT_FALSE(fs::exists(home / ".veloxa"));
    EXPECT_TRUE(fs::is_empty(home / "tmp"));
}

// A home whose name holds wildcards is taken as it is written: the folder beside it that its name would match
// as a pattern is not read.
TEST(ScanModeTest, home_named_with_wildcards_reads_only_itself)
{
    test::TempDir root;
    // As a glob, this name would match the sibling "user-ab". The count of 1, against that
    // folder's two lines, shows only the home itself was read.
    const fs::path home = root / "u[s]er*?";
    const std::string line = R"({"sessionId":"s1","timestamp":"2026-03-01T12:00:00Z","message":{"model":"m",)"
                             R"("usage":{"input_tokens":5,"output_tokens":1}}})"
                             "\n";
    test::write_file(home / ".claude/projects/p/a.jsonl", line);
    test::write_file(root / "user-ab/.claude/projects/p/a.jsonl", line + line);
    ScanRun run = run_scan(home);
    EXPECT_EQ(run.status, 0);
    std::smatch lines;
    ASSERT_TRUE(std::regex_match(run.err, lines, stderr_lines)) << run.err;
    EXPECT_EQ(lines[1], "1");
}

TEST(ScanModeTest, unwritable_output_ends_with_status_one)
{
    test::TempDir home;
    // Every write to /dev/full fails, and the run must then exit with status 1.
    ScanRun run = run_scan(home.path(), "/dev/full");
    EXPECT_EQ(run.status, 1);
}

// A report of many records is written a few pieces at a time by several threads: it is still every record
// in order, each once, one comma between two, whatever piece each falls in.
TEST(ScanModeTest, report_over_many_pieces_is_the_records_in_order)
{
    std::vector<model::UsageRecord> records;
    for (std::int64_t k = 0; k < 80'000; ++k) // ten pieces: more than are written at once
        records.push_back({model::AgentId::claude_code, k % 3 == 0 ? "claude-opus-4-1" : "claude-sonnet-4-5", k + 1,
                           k, 2 * k, 3 * k, "session-" + std::to_string(k % 17), "/work/p\"" + std::to_string(k % 5)});
    // The first `count` records, written one after the other.
    auto one_by_one = [&](std::size_t count) {
        std::string text = "\"records\":[";
        // The reference writer uses by_key order, matching the sorted keys a, c, i, m, o, p, s, t
        // seen in scan output.
        model::RecordJsonWriter writer(model::RecordMemberOrder::by_key, count);
        for (std::size_t k = 0; k < count; ++k) {
            if (k > 0)
                text += ',';
            writer.append(text, records[k]);
        }
        return text + "]}\n";
    };
    // Besides all 80,000 records, the test tries 8192, 8193 and a single record.
    for (const std::size_t count : {records.size(), std::size_t{8192}, std::size_t{8193}, std::size_t{1}}) {
        test::TempDir dir;
        const fs::path file = dir.path() / "report.json";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Records are reached only through the index callback.
        const std::error_code error = main::write_scan_report(
            fd, 0, count, [&](std::size_t k) -> const model::UsageRecord& { return records[k]; });
        ::close(fd);
        ASSERT_FALSE(error) << error.message();
        const std::string text = test::read_file(file);
        ASSERT_TRUE(std::regex_search(text, generated_at)) << text.substr(0, 80);
        // Comparing with == inside EXPECT_TRUE keeps a failure message down to the count instead
        // of two full reports.
        EXPECT_TRUE(text.substr(38) == one_by_one(count)) << count;
    }
}

} // namespace
} // namespace veloxa
