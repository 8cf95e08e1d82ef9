// The store's life around the real veloxa-server: one server per store, the store closed when the server is
// told to stop, a log that does not belong to the store, and a store that refuses writes for a while.
#include "server_process.hpp"
#include "state/store/store_lock.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <sqlite3.h>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;

// One Claude Code usage line whose output count tells it apart from the others.
std::string claude_line(std::int64_t output)
{
    return R"({"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-444455556666","timestamp":"2026-03-01T12:00:00Z","cwd":"/w","message":{"model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":)" +
           std::to_string(output) + "}}}\n";
}

// One line of a streamed Claude Code response: the lines of one message and request count it once, with the
// figures of its latest line.
std::string claude_response_line(const std::string& message, std::int64_t output)
{
    std::string line = claude_line(output);
    line.insert(line.find(R"("model":)"), R"("id":")" + message + R"(",)");
    line.insert(line.size() - 2, R"(,"requestId":"req_)" + message + R"(")");
    return line;
}

void append(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

// A Claude Code transcript whose lines count 1, 2, 3, ... output tokens.
struct Transcript {
    std::filesystem::path file;
    std::int64_t written = 0;

    void write(int count)
    {
        std::string lines;
        for (int i = 0; i < count; ++i)
            lines += claude_line(++written);
        std::filesystem::create_directories(file.parent_path());
        append(file, lines);
    }
    std::size_t count() const { return static_cast<std::size_t>(written); }
};

// The output counts of the records /api/data holds once it holds `count`.
std::multiset<std::int64_t> outputs_once_counted(std::uint16_t port, std::size_t count,
                                                std::chrono::milliseconds limit = test::ingest_limit)
{
    std::multiset<std::int64_t> outputs;
    for (const nlohmann::json& record : test::wait_data_records(port, count, limit))
        outputs.insert(record["o"].get<std::int64_t>());
    return outputs;
}

std::multiset<std::int64_t> one_to(std::int64_t last)
{
    std::multiset<std::int64_t> outputs;
    for (std::int64_t output = 1; output <= last; ++output)
        outputs.insert(output);
    return outputs;
}

TEST(StoreLock, NamesAFileOnlyForPlainPathsAndIsHeldOncePerStore)
{
    for (const char* path : {"", ":memory:", "file:v.db?mode=ro"})
        EXPECT_EQ(state::store_file_of(path), std::nullopt) << path;
    EXPECT_EQ(state::store_file_of("a/v.db"), std::filesystem::path("a/v.db"));

    test::TempDir home;
    const auto store = home / "v.db";
    std::optional<state::StoreLock> first;
    {
        model::Result<state::StoreLock> taken = state::StoreLock::take(store);
        ASSERT_TRUE(taken) << taken.error();
        first.emplace(std::move(*taken));
    }
    EXPECT_EQ(first->path(), home / "v.db.lock");
    // Locks of two descriptors exclude each other, in one process as in two.
    model::Result<state::StoreLock> second = state::StoreLock::take(store);
    ASSERT_FALSE(second);
    EXPECT_TRUE(state::held_by_another_process(second.error()));
    first.reset();
    EXPECT_TRUE(state::StoreLock::take(store));
    EXPECT_FALSE(std::filesystem::exists(store));
}

TEST(StoreLifecycle, ASecondServerOnTheStoreEndsBeforeReadingAndTheFirstCountsEveryLine)
{
    test::TempDir home;
    const auto transcript = home / ".claude/projects/p/s.jsonl";
    const auto db = home / ".veloxa/veloxa.db";
    test::write_file(transcript, claude_line(1));
    ServerProcess first(home.path(), {"--port", "0"});
    ASSERT_TRUE(first.wait_serving(test::server_start_limit)) << first.err();

    constexpr int lines = 60;
    std::thread writer([&]() {
        for (int output = 2; output <= lines; ++output) {
            append(transcript, claude_line(output));
            std::this_thread::sleep_for(20ms);
        }
    });
    // Second servers on the same store, on the first one's port and on another, while lines are appended.
    const std::string same_port = std::to_string(first.port());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", same_port}, {"--port", "0", "--db", db.string()}, {"--port", "0"}}) {
        test::TempDir output_home; // the second server's output files; its HOME is the first one's
        ServerProcess second(output_home.path(), args, {"HOME=" + home.path().string()});
        EXPECT_EQ(second.wait_exit(30s), 1) << second.err();
        EXPECT_EQ(second.err(), "FATAL: the store at " + db.string() + " is in use by another veloxa-server (it holds " +
                                    db.string() + ".lock)\n");
    }
    writer.join();
    EXPECT_EQ(outputs_once_counted(first.port(), lines), one_to(lines));
    EXPECT_EQ(first.wait_exit(0ms), std::nullopt);
}

std::string integrity_of(const std::filesystem::path& db)
{
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(connection);
        return "cannot open";
    }
    std::string result = test::query_rows(connection, {"PRAGMA integrity_check"});
    sqlite3_close(connection);
    return result;
}

std::filesystem::path with_suffix(const std::filesystem::path& file, const char* suffix)
{
    std::filesystem::path named = file;
    named += suffix;
    return named;
}

// Kills `server` once its lock file notes the database file as settled: a crash inside a checkpoint leaves a
// log that the database needs, which the next server keeps whatever file then has the store's name.
void kill_when_settled(ServerProcess& server, const std::filesystem::path& db)
{
    const auto deadline = std::chrono::steady_clock::now() + test::ingest_limit;
    while (!test::read_file(with_suffix(db, ".lock")).starts_with("veloxa store record 1: settled ") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    server.signal(SIGKILL);
    EXPECT_EQ(server.wait_exit(30s), 128 + SIGKILL);
}

// A server on `db` under `home` that serves; the test fails when it does not.
std::unique_ptr<ServerProcess> serving(const test::TempDir& home, const std::filesystem::path& db)
{
    auto server = std::make_unique<ServerProcess>(home.path(), std::vector<std::string>{"--port", "0", "--db", db.string()});
    EXPECT_TRUE(server->wait_serving(test::server_start_limit)) << server->err();
    return server;
}

TEST(StoreLifecycle, EachStopSignalClosesTheStoreSoABackupCopiedOverItReadsExactly)
{
    test::TempDir home;
    Transcript transcript{home / ".claude/projects/p/s.jsonl"};
    const auto db = home / "v.db";
    const auto backup = home / "backup.db";
    transcript.write(10);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        auto server = serving(home, db);
        EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written));
        if (signal == SIGINT) {
            transcript.write(10);
            EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written));
        }
        server->signal(signal);
        EXPECT_EQ(server->wait_exit(30s), 0) << server->err();
        EXPECT_TRUE(server->err().ends_with(std::string("stopping on SIG") + sigabbrev_np(signal) +
                                            ": the store is closed\n"))
            << server->err();
        EXPECT_FALSE(std::filesystem::exists(with_suffix(db, "-wal")));
        EXPECT_FALSE(std::filesystem::exists(with_suffix(db, "-shm")));
        // The backup is a copy of the store as the first server left it; it is put back after the second as a
        // user restoring it would: the same file, its content replaced.
        if (signal == SIGTERM)
            std::filesystem::copy_file(db, backup);
        if (signal == SIGINT)
            std::filesystem::copy_file(backup, db, std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_EQ(integrity_of(db), "ok\n");
    EXPECT_EQ(test::stored_record_count(db), transcript.written);
}

// A server ended by a crash leaves its log; the next server applies it to the store it was written for, and
// sets it aside when another database file has taken the store's name since.
TEST(StoreLifecycle, ALogLeftByACrashIsAppliedToItsOwnStoreOnlyAndAReplacedStoreReadsExactly)
{
    enum class Replace { copied_over, renamed_over };
    for (Replace replace : {Replace::copied_over, Replace::renamed_over}) {
        SCOPED_TRACE(replace == Replace::copied_over ? "copied over" : "renamed over");
        test::TempDir home;
        Transcript transcript{home / ".claude/projects/p/s.jsonl"};
        const auto db = home / "v.db";
        const auto backup = home / "backup.db";
        transcript.write(10);
        auto server = serving(home, db);
        EXPECT_EQ(outputs_once_counted(server->port(), 10), one_to(10));
        server->stop();
        std::filesystem::copy_file(db, backup);

        // Killed with what it stored still in its log: the next server takes the log.
        for (int round = 0; round < 2; ++round) {
            server = serving(home, db);
            transcript.write(10);
            EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written));
            kill_when_settled(*server, db);
            ASSERT_GT(std::filesystem::file_size(with_suffix(db, "-wal")), 0u);
            if (round == 0)
                continue;
            server = serving(home, db);
            EXPECT_EQ(server->err().find("set aside"), std::string::npos) << server->err();
            EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written));
            kill_when_settled(*server, db);
        }

        // The backup put in the store's place: the log is not this file's.
        if (replace == Replace::copied_over) {
            std::filesystem::copy_file(backup, db, std::filesystem::copy_options::overwrite_existing);
        } else {
            std::filesystem::copy_file(backup, with_suffix(db, ".new"));
            std::filesystem::rename(with_suffix(db, ".new"), db);
        }
        server = serving(home, db);
        EXPECT_NE(server->err().find("was left for another database file"), std::string::npos) << server->err();
        EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written));
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait_exit(30s), 0);
        EXPECT_EQ(integrity_of(db), "ok\n");
        EXPECT_EQ(test::stored_record_count(db), transcript.written);
    }
}

std::uint32_t big_endian_32(const std::string& bytes, std::size_t at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// What a crash in the middle of a checkpoint leaves in the database file: of the pages the log holds up to
// its last commit, the first half (a checkpoint copies them in ascending order) copied in, as their last
// image in the log.
void copy_first_half_of_the_log(const std::filesystem::path& db)
{
    const std::string log = test::read_file(with_suffix(db, "-wal"));
    ASSERT_GE(log.size(), 32u);
    const std::size_t page_size = big_endian_32(log, 8);
    std::map<std::uint32_t, std::size_t> committed;
    std::map<std::uint32_t, std::size_t> pending;
    for (std::size_t frame = 32; frame + 24 + page_size <= log.size(); frame += 24 + page_size) {
        if (big_endian_32(log, frame + 8) != big_endian_32(log, 16) || big_endian_32(log, frame + 12) != big_endian_32(log, 20))
            break;
        pending[big_endian_32(log, frame)] = frame + 24;
        if (big_endian_32(log, frame + 4) != 0) {
            for (const auto& [page, image] : pending)
                committed[page] = image;
            pending.clear();
        }
    }
    ASSERT_GE(committed.size(), 2u);
    std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
    auto page = committed.begin();
    for (std::size_t copied = 0; copied < committed.size() / 2; ++copied, ++page) {
        file.seekp(static_cast<std::streamoff>((page->first - 1) * page_size));
        file.write(log.data() + page->second, static_cast<std::streamsize>(page_size));
    }
    ASSERT_TRUE(file.good());
}

// A crash inside a checkpoint leaves the database file partly copied from its log, so the log must be
// applied; the same record then beside a backup copied over the store or renamed into its place must not
// have it applied. The record is written with the lock as the server writes it before a checkpoint.
TEST(StoreLifecycle, ACrashInACheckpointKeepsTheLogForItsFileOnlyAndEveryStoreReadsExactly)
{
    enum class Then { nothing, checkpoint_cut_short, backup_copied_over, backup_renamed_over };
    for (Then then : {Then::nothing, Then::checkpoint_cut_short, Then::backup_copied_over, Then::backup_renamed_over}) {
        SCOPED_TRACE(static_cast<int>(then));
        test::TempDir home;
        Transcript transcript{home / ".claude/projects/p/s.jsonl"};
        const auto db = home / "v.db";
        const auto backup = home / "backup.db";
        // The backup holds 10 records; the database file thousands more, on pages of their own, which the
        // log of the crashed server, with 10 more again, does not hold.
        for (int round = 0; round < 3; ++round) {
            transcript.write(round == 1 ? 3000 : 10);
            auto server = serving(home, db);
            EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written));
            if (round == 2) {
                kill_when_settled(*server, db);
                break;
            }
            server->signal(SIGTERM);
            EXPECT_EQ(server->wait_exit(30s), 0);
            if (round == 0)
                std::filesystem::copy_file(db, backup);
        }
        ASSERT_GT(std::filesystem::file_size(with_suffix(db, "-wal")), 0u);
        {
            model::Result<state::StoreLock> crashed = state::StoreLock::take(db);
            ASSERT_TRUE(crashed) << crashed.error();
            crashed->note_database_writing();
        }
        switch (then) {
        case Then::nothing: break;
        case Then::checkpoint_cut_short: copy_first_half_of_the_log(db); break;
        case Then::backup_copied_over:
            std::filesystem::copy_file(backup, db, std::filesystem::copy_options::overwrite_existing);
            break;
        case Then::backup_renamed_over: std::filesystem::rename(backup, db); break;
        }

        auto server = serving(home, db);
        const bool replaced = then == Then::backup_copied_over || then == Then::backup_renamed_over;
        EXPECT_EQ(server->err().find("was left for another database file") != std::string::npos, replaced)
            << server->err();
        EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written));
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait_exit(30s), 0);
        EXPECT_EQ(integrity_of(db), "ok\n");
        EXPECT_EQ(test::stored_record_count(db), transcript.written);
    }
}

// A store that refuses every write for a while, in the ways a user meets: a file that cannot be written when
// the server starts (made writable later), the same in a folder that cannot be written either (a restored
// backup, a file system remounted read-only), and another program holding the store's write lock. The server
// serves what the store holds, the figures count what is read meanwhile, every pass is retried, and once the
// store takes them the store and the figures are exact, with no restart.
TEST(StoreLifecycle, AStoreThatRefusedWritesTakesEverythingReadMeanwhileOnceItCan)
{
    constexpr uid_t nobody = 65534;
    enum class Refusal { read_only_file, read_only_folder, write_lock_held };
    for (Refusal refusal : {Refusal::read_only_file, Refusal::read_only_folder, Refusal::write_lock_held}) {
        SCOPED_TRACE(static_cast<int>(refusal));
        const bool read_only = refusal != Refusal::write_lock_held;
        test::TempDir home;
        Transcript transcript{home / ".claude/projects/p/s.jsonl"};
        const auto folder = home / "store";
        const auto db = folder / "v.db";
        std::filesystem::create_directories(folder);
        transcript.write(5);
        std::vector<std::string> launcher;
        if (read_only) {
            // File modes bind only a user other than root: the server runs as nobody.
            launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
                ASSERT_EQ(::chown(entry.path().c_str(), nobody, nobody), 0);
            ASSERT_EQ(::chown(home.path().c_str(), nobody, nobody), 0);
        }
        auto start = [&]() {
            auto server = std::make_unique<ServerProcess>(
                home.path(), std::vector<std::string>{"--port", "0", "--db", db.string()}, std::vector<std::string>{},
                launcher);
            EXPECT_TRUE(server->wait_serving(test::server_start_limit)) << server->err();
            return server;
        };
        auto server = start();
        EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written));
        sqlite3* blocker = nullptr;
        constexpr auto readable = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                  std::filesystem::perms::others_read;
        if (read_only) {
            server->stop();
            std::filesystem::permissions(db, readable);
            if (refusal == Refusal::read_only_folder)
                std::filesystem::permissions(folder, readable | std::filesystem::perms::owner_exec |
                                                         std::filesystem::perms::group_exec |
                                                         std::filesystem::perms::others_exec);
            server = start();
            EXPECT_EQ(server->err().find("FATAL"), std::string::npos) << server->err();
            EXPECT_NE(server->err().find("scanning… (db loaded 5 records)"), std::string::npos) << server->err();
        } else {
            ASSERT_EQ(sqlite3_open_v2(db.c_str(), &blocker, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        transcript.write(5);
        ASSERT_TRUE(server->wait_stderr("ingest pass not stored, will retry every pass (", 30s)) << server->err();
        transcript.write(5);
        // A few more refused passes.
        std::this_thread::sleep_for(read_only ? 3s : 6s);
        transcript.write(5);
        // Meanwhile the figures count what was read, and the store holds only what it held. (A pass waits
        // for the write lock as long as SQLite's busy timeout before it gives up.)
        EXPECT_EQ(outputs_once_counted(server->port(), transcript.count(), 30s), one_to(transcript.written));
        EXPECT_EQ(test::stored_record_count(db), 5);
        if (read_only) {
            // As a user would mend it: the folder and every file of the store writable again (SQLite made its
            // log and the log's index read-only after the database file).
            std::filesystem::permissions(folder, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
            for (const char* suffix : {"", "-wal", "-shm"}) {
                std::error_code missing;
                std::filesystem::permissions(with_suffix(db, suffix), std::filesystem::perms::owner_write,
                                             std::filesystem::perm_options::add, missing);
            }
        } else {
            ASSERT_EQ(sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(blocker);
        }
        EXPECT_TRUE(server->wait_stderr(" refused: ", 30s)) << server->err();
        EXPECT_EQ(outputs_once_counted(server->port(), transcript.count()), one_to(transcript.written)) << server->err();
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait_exit(30s), 0) << server->err();
        EXPECT_EQ(test::stored_record_count(db), transcript.written);
        EXPECT_EQ(integrity_of(db), "ok\n");
    }
}

// A store on a file system that refuses file locks (a network file system without its lock service): the
// server says so, instead of calling the store busy ("database is locked").
TEST(StoreLifecycle, AFileSystemThatRefusesLocksIsGivenAsTheReason)
{
    test::TempDir home;
    const auto db = home / "v.db";
    ServerProcess server(home.path(), {"--port", "0", "--db", db.string()},
                         {"LD_PRELOAD=" VELOXA_REFUSE_LOCKS, "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(server.wait_exit(60s), 1) << server.err();
    EXPECT_EQ(server.err(), "cannot lock the store, going on without the lock: cannot lock " + db.string() +
                                ".lock: No locks available\nFATAL: cannot open SQLite store at " + db.string() +
                                ": its file system refuses file locks (No locks available), which SQLite needs to "
                                "keep the store whole\n");
}

// Another program stores rows while it holds the store's write lock: the very usage that the server shows
// meanwhile, and a line that the server reads only later (as a second server on a store shared over a network
// folder would). The store refuses the server's records as duplicates of those rows, and the figures count
// each of them once, from the store, without a restart.
TEST(StoreLifecycle, RowsAnotherProgramStoredCountOnceFromTheStore)
{
    test::TempDir home;
    Transcript transcript{home / ".claude/projects/p/s.jsonl"};
    const auto db = home / "v.db";
    transcript.write(5);
    ServerProcess server(home.path(), {"--port", "0", "--db", db.string()});
    ASSERT_TRUE(server.wait_serving(test::server_start_limit)) << server.err();
    EXPECT_EQ(outputs_once_counted(server.port(), transcript.count()), one_to(transcript.written));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    transcript.write(5);
    ASSERT_TRUE(server.wait_stderr("ingest pass not stored, will retry every pass (", 30s)) << server.err();
    EXPECT_EQ(outputs_once_counted(server.port(), transcript.count(), 30s), one_to(transcript.written));
    // The rows the server would store for the lines counting 6 to 10 and 11: the stored ones of 1 to 5, with
    // those counts.
    for (const char* sql : {"INSERT INTO records(a,m,t,i,o,c,s,p) SELECT a,m,t,i,o+5,c,s,p FROM records",
                            "INSERT INTO records(a,m,t,i,o,c,s,p) SELECT a,m,t,i,11,c,s,p FROM records WHERE o=1",
                            "COMMIT"})
        ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(other);
    ASSERT_TRUE(server.wait_stderr(" refused: 0 new records", 30s)) << server.err();

    transcript.write(1);
    EXPECT_EQ(outputs_once_counted(server.port(), transcript.count()), one_to(transcript.written)) << server.err();
    EXPECT_EQ(test::stored_record_count(db), transcript.written);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(30s), 0) << server.err();
}

// While another program holds the store's write lock, a streamed response grows and the user asks for a
// rescan: the figures count the response once, with its latest figures, keep everything through the rescan
// and count what is appended meanwhile; once the store takes the passes, the figures, the store and a --scan
// of the same home agree.
TEST(StoreLifecycle, AGrowingResponseAndARescanWhileTheStoreRefusesCountOnce)
{
    test::TempDir home;
    Transcript transcript{home / ".claude/projects/p/s.jsonl"};
    const auto db = home / "v.db";
    transcript.write(5);
    append(transcript.file, claude_response_line("msg_1", 100));
    ServerProcess server(home.path(), {"--port", "0", "--db", db.string()});
    ASSERT_TRUE(server.wait_serving(test::server_start_limit)) << server.err();
    std::multiset<std::int64_t> expected = one_to(transcript.written);
    expected.insert(100);
    EXPECT_EQ(outputs_once_counted(server.port(), expected.size()), expected);

    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &blocker, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    append(transcript.file, claude_response_line("msg_1", 200));
    transcript.write(3);
    ASSERT_TRUE(server.wait_stderr("ingest pass not stored, will retry every pass (", 30s)) << server.err();
    expected = one_to(transcript.written);
    expected.insert(200);
    EXPECT_EQ(outputs_once_counted(server.port(), expected.size(), 30s), expected) << "the grown figures, once";

    const std::uint16_t port = server.port();
    EXPECT_EQ(test::body_of(test::http_exchange(port, test::make_request("POST", "/api/rescan", port), 60s)),
              R"({"files_reset":1,"ok":true})");
    transcript.write(2);
    expected.insert({transcript.written - 1, transcript.written});
    EXPECT_EQ(outputs_once_counted(port, expected.size(), 30s), expected) << "the rescan keeps the figures";

    ASSERT_EQ(sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(blocker);
    ASSERT_TRUE(server.wait_stderr(" refused: ", 30s)) << server.err();
    EXPECT_EQ(outputs_once_counted(port, expected.size()), expected) << server.err();
    EXPECT_EQ(test::stored_record_count(db), static_cast<std::int64_t>(expected.size()));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(30s), 0) << server.err();

    ServerProcess scan(home.path(), {"--scan"});
    ASSERT_EQ(scan.wait_exit(60s), 0) << scan.err();
    std::multiset<std::int64_t> scanned;
    const nlohmann::json scanned_records = nlohmann::json::parse(scan.out())["records"];
    for (const nlohmann::json& record : scanned_records)
        scanned.insert(record["o"].get<std::int64_t>());
    EXPECT_EQ(scanned, expected) << "--scan";
}

} // namespace
} // namespace veloxa
