#include "state/store/log_buffer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

namespace veloxa::state {
namespace {

struct ConnectionCloser {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

void forget_rolled_back_frames(void* connection) { drop_unwritten_log(static_cast<sqlite3*>(connection)); }

// A connection to `path` through the buffered log, as the store opens its own: write-ahead mode, and the
// frames of a rolled-back transaction dropped. The log is never copied into the file by a commit.
Connection buffered_connection(const std::string& path)
{
    sqlite3* connection = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                     buffered_log_file_system());
    Connection opened(connection);
    if (code != SQLITE_OK)
        return nullptr;
    sqlite3_rollback_hook(connection, &forget_rolled_back_frames, connection);
    if (sqlite3_exec(connection, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return nullptr;
    return opened;
}

void run(sqlite3* connection, const std::string& sql)
{
    char* error = nullptr;
    const int code = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(code, SQLITE_OK) << sql << ": " << message;
}

std::string text_of(sqlite3* connection, const std::string& sql)
{
    return test::query_rows(connection, {sql.c_str()});
}

// Rows whose keys fall all over the unique index, so that a small page cache sends pages to the log and
// takes them back, and pages already in the log are changed again.
void insert_rows(sqlite3* connection, int first, int count, const std::string& tag)
{
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection, "INSERT INTO x(k, v) VALUES(?1, ?2)", -1, &statement, nullptr), SQLITE_OK);
    for (int n = first; n < first + count; ++n) {
        const std::string key = tag + std::to_string((n * 7919L) % 1000003);
        const std::string value = tag + std::string(200 + n % 300, static_cast<char>('a' + n % 26));
        sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(connection);
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
}

// What another program finds when it opens the store's file and log as they lie on disk, with no shared
// memory to trust: SQLite then reads the log from its start and keeps only frames whose checksums hold.
Connection recovered_copy(const test::TempDir& dir, const std::string& name)
{
    std::filesystem::create_directories(dir / "copy");
    for (const char* suffix : {"", "-wal"})
        std::filesystem::copy_file(dir / (name + suffix), dir / "copy" / (name + suffix),
                                   std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(dir / "copy" / (name + "-shm"));
    sqlite3* connection = nullptr;
    sqlite3_open_v2((dir / "copy" / name).c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
    return Connection(connection);
}

TEST(LogBuffer, a_long_transaction_reaches_the_log_whole_with_the_frames_it_wrote_twice)
{
    test::TempDir dir;
    Connection buffered = buffered_connection((dir / "s.db").string());
    ASSERT_TRUE(buffered);
    sqlite3* connection = buffered.get();
    run(connection, "PRAGMA cache_size=20; CREATE TABLE x(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT)");

    run(connection, "BEGIN");
    for (int part = 0; part < 4; ++part) {
        insert_rows(connection, part * 5000, 5000, "r");
        // Pages sent to the log earlier in the transaction are read back.
        EXPECT_EQ(text_of(connection, "SELECT count(*), sum(length(v)) FROM x WHERE k >= 'r5'"),
                  text_of(connection, "SELECT count(*), sum(length(v)) FROM x NOT INDEXED WHERE k >= 'r5'"));
    }
    run(connection, "COMMIT");
    const std::string expected = text_of(connection, "SELECT count(*), sum(length(v)), max(k) FROM x NOT INDEXED");
    EXPECT_EQ(expected, "20000|7000000|r999959\n");

    // The buffered connection is still open and nothing was copied into the file.
    Connection copy = recovered_copy(dir, "s.db");
    EXPECT_EQ(text_of(copy.get(), "SELECT count(*), sum(length(v)), max(k) FROM x NOT INDEXED"), expected);
    EXPECT_EQ(text_of(copy.get(), "PRAGMA integrity_check"), "ok\n");
}

TEST(LogBuffer, frames_of_a_rolled_back_transaction_never_reach_the_log)
{
    test::TempDir dir;
    Connection buffered = buffered_connection((dir / "s.db").string());
    ASSERT_TRUE(buffered);
    sqlite3* ours = buffered.get();
    run(ours, "PRAGMA cache_size=20; CREATE TABLE x(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT)");
    insert_rows(ours, 0, 100, "a");

    // Rolled back after its pages went to the log, all of them still held by the buffer.
    run(ours, "BEGIN");
    insert_rows(ours, 100, 300, "a");
    run(ours, "ROLLBACK");

    // Another connection writes the log where those frames were.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "s.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    Connection other(raw);
    run(other.get(), "PRAGMA wal_autocheckpoint=0; BEGIN");
    insert_rows(other.get(), 0, 500, "b");
    run(other.get(), "COMMIT");

    EXPECT_EQ(text_of(ours, "SELECT count(*) FROM x NOT INDEXED WHERE k >= 'b'"), "500\n");
    EXPECT_EQ(text_of(ours, "PRAGMA integrity_check"), "ok\n");
    run(ours, "BEGIN");
    insert_rows(ours, 500, 300, "c");
    run(ours, "COMMIT");

    Connection copy = recovered_copy(dir, "s.db");
    EXPECT_EQ(text_of(copy.get(), "SELECT substr(k, 1, 1), count(*) FROM x NOT INDEXED GROUP BY 1 ORDER BY 1"),
              "a|100\nb|500\nc|300\n");
    EXPECT_EQ(text_of(copy.get(), "PRAGMA integrity_check"), "ok\n");
}

TEST(LogBuffer, a_write_the_system_refuses_fails_the_transaction_and_keeps_what_was_stored)
{
    test::TempDir dir;
    const std::string path = (dir / "s.db").string();
    {
        Connection buffered = buffered_connection(path);
        ASSERT_TRUE(buffered);
        run(buffered.get(), "CREATE TABLE x(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT)");
        insert_rows(buffered.get(), 0, 100, "a");
    }
    const auto file_bytes = static_cast<rlim_t>(std::filesystem::file_size(path));

    // A child whose files may not grow much further stores a long transaction: some write of its log fails.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        Connection buffered = buffered_connection(path);
        if (!buffered)
            _exit(3);
        sqlite3* connection = buffered.get();
        const rlimit limit{file_bytes + 600 * 1024, file_bytes + 600 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        sqlite3_exec(connection, "PRAGMA cache_size=20; BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(connection, "INSERT INTO x(k, v) VALUES(?1, ?2)", -1, &statement, nullptr);
        for (int n = 100; n < 20100; ++n) {
            const std::string key = "b" + std::to_string(n);
            const std::string value(400, 'b');
            sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) != SQLITE_DONE)
                _exit(0);
            sqlite3_reset(statement);
        }
        _exit(sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the transaction was not refused";

    Connection buffered = buffered_connection(path);
    ASSERT_TRUE(buffered);
    EXPECT_EQ(text_of(buffered.get(), "SELECT count(*) FROM x NOT INDEXED"), "100\n");
    EXPECT_EQ(text_of(buffered.get(), "PRAGMA integrity_check"), "ok\n");
    insert_rows(buffered.get(), 100, 300, "c");
    EXPECT_EQ(text_of(buffered.get(), "SELECT count(*) FROM x"), "400\n");
}

} // namespace
} // namespace veloxa::state
