// A store damaged on purpose around the real veloxa-server: a page of a table overwritten, as a bad sector or
// a disk that lies about its flushes leaves it. The server sets the damaged file aside, makes a new store from
// what it still holds, reads every transcript again, and counts and stores every usage once from then on.
#include "server_process.hpp"
#include "state/store/store.hpp"
#include "stderr_capture.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sqlite3.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;

// A home of `file_count` Claude Code transcripts whose lines count 1, 2, 3, ... output tokens, the store beside
// them.
struct TranscriptHome {
    test::TempDir home;
    std::filesystem::path db = home / "v.db";
    std::int64_t written = 0;

    std::filesystem::path transcript(int file) const
    {
        return home / (".claude/projects/p" + std::to_string(file % 10) + "/s" + std::to_string(file) + ".jsonl");
    }

    void write(int file, int lines)
    {
        std::string text;
        for (int k = 0; k < lines; ++k)
            text += R"({"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-)" + std::to_string(100000000000 + file) +
                    R"(","timestamp":"2026-03-01T12:00:00Z","cwd":"/w","message":{"model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":)" +
                    std::to_string(++written) + "}}}\n";
        std::filesystem::create_directories(transcript(file).parent_path());
        std::ofstream(transcript(file), std::ios::binary | std::ios::app) << text;
    }

    std::unique_ptr<ServerProcess> start() const
    {
        auto server =
            std::make_unique<ServerProcess>(home.path(), std::vector<std::string>{"--port", "0", "--db", db.string()});
        EXPECT_TRUE(server->wait_serving(test::server_start_limit)) << server->err();
        return server;
    }

    // The output counts of the records /api/data holds once it holds every line written, and those it should.
    std::multiset<std::int64_t> counted(const ServerProcess& server) const
    {
        std::multiset<std::int64_t> outputs;
        for (const nlohmann::json& record :
             test::wait_data_records(server.port(), static_cast<std::size_t>(written), 30s))
            outputs.insert(record["o"].get<std::int64_t>());
        return outputs;
    }
    std::multiset<std::int64_t> every_line() const
    {
        std::multiset<std::int64_t> outputs;
        for (std::int64_t output = 1; output <= written; ++output)
            outputs.insert(output);
        return outputs;
    }
};

std::string integrity_of(const std::filesystem::path& db)
{
    test::StoreFile file(db);
    return file.rows({"PRAGMA integrity_check"});
}

// The files the damaged store was set aside as.
std::vector<std::filesystem::path> set_aside(const TranscriptHome& home)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(home.home.path()))
        if (const std::string name = entry.path().filename().string();
            name.starts_with("v.db.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
            files.push_back(entry.path());
    return files;
}

// The two figures of the rebuild's last line: records kept from the damaged store, and recovered.
std::optional<std::pair<std::int64_t, std::int64_t>> rebuild_figures(const std::string& err)
{
    static const std::regex line(
        R"(store rebuilt: (\d+) records kept from the damaged store, (\d+) recovered from the transcripts\n)");
    std::smatch found;
    if (!std::regex_search(err, found, line))
        return std::nullopt;
    return std::pair{std::stoll(found[1]), std::stoll(found[2])};
}

enum class Damage {
    records_leaf,           // one leaf of records: its rows are still in the uniqueness index
    records_leaf_and_index, // one leaf of records and the root of its uniqueness index: read again from the files
    read_positions_leaf,    // one leaf of file_state
    read_positions_leaf_while_serving,
    // as records_leaf_and_index, and the server that rebuilt the store killed before its re-read was stored
    rebuilt_then_killed,
};

// Each damage, at start or while the server runs: one line names the damaged file, which is kept, set aside;
// the new store holds every usage once (the transcripts read again for what the damaged pages held), passes
// store again, a last line gives how many records were kept and recovered, and the next start finds a whole
// store.
TEST(DamagedStore, IsSetAsideAndRebuiltSoEveryUsageCountsAndIsStoredOnce)
{
    for (Damage damage : {Damage::records_leaf, Damage::records_leaf_and_index, Damage::read_positions_leaf,
                          Damage::read_positions_leaf_while_serving, Damage::rebuilt_then_killed}) {
        SCOPED_TRACE(static_cast<int>(damage));
        TranscriptHome home;
        constexpr int files = 200;
        for (int file = 0; file < files; ++file)
            home.write(file, 15);
        auto server = home.start();
        EXPECT_EQ(home.counted(*server), home.every_line());

        const bool while_serving = damage == Damage::read_positions_leaf_while_serving;
        if (!while_serving) {
            server->signal(SIGTERM);
            ASSERT_EQ(server->wait_exit(30s), 0) << server->err();
        } else {
            // What the server wrote is copied into the file first, so that the page damaged is the one it reads.
            test::StoreFile file(home.db);
            ASSERT_EQ(file.rows({"PRAGMA wal_checkpoint(TRUNCATE)"}).substr(0, 2), "0|");
        }
        const bool records_and_index = damage == Damage::records_leaf_and_index || damage == Damage::rebuilt_then_killed;
        const std::string tree = damage == Damage::records_leaf || records_and_index ? "records" : "file_state";
        const auto leaves = test::pages_of(home.db, tree, "leaf");
        ASSERT_GE(leaves.size(), 3u);
        test::damage_page(home.db, leaves[leaves.size() / 2].first);
        if (records_and_index) {
            const auto root = test::pages_of(home.db, "sqlite_autoindex_records_1", "internal");
            ASSERT_FALSE(root.empty());
            test::damage_page(home.db, root.front().first);
        }
        if (damage == Damage::records_leaf) {
            // The damaged page's rows are then in the store alone.
            std::filesystem::remove_all(home.home / ".claude");
        }
        ASSERT_NE(integrity_of(home.db), "ok\n");

        if (while_serving) {
            // Another program's commit makes the server read the file again; the next pass saves every read
            // position.
            test::StoreFile file(home.db);
            ASSERT_EQ(file.exec("INSERT INTO kv(k, v) VALUES('other program', '1')"), "");
            for (int file_number = 0; file_number < files; ++file_number)
                home.write(file_number, 1);
        } else if (damage == Damage::rebuilt_then_killed) {
            // What the killed server did: the rebuild, nothing after it.
            test::StderrCapture rebuild_line;
            ASSERT_TRUE(state::rebuild_damaged_store_file(home.db.string(), "database disk image is malformed"));
            server = home.start();
            EXPECT_EQ(server->err().find("is damaged"), std::string::npos) << server->err();
        } else {
            server = home.start();
        }
        EXPECT_EQ(home.counted(*server), home.every_line()) << server->err();
        ASSERT_TRUE(server->wait_stderr("store rebuilt: ", 30s)) << server->err();
        const std::string err = server->err();
        if (damage != Damage::rebuilt_then_killed) {
            EXPECT_NE(err.find("the store at " + home.db.string() + " is damaged (database disk image is malformed"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("set aside as " + home.db.string() + ".damaged-"), std::string::npos) << err;
        }
        const auto figures = rebuild_figures(err);
        ASSERT_TRUE(figures) << err;
        if (damage == Damage::records_leaf || damage == Damage::read_positions_leaf) {
            EXPECT_EQ(*figures, std::make_pair(home.written, std::int64_t{0})) << err;
        }
        if (records_and_index) {
            EXPECT_GT(figures->second, 0) << err;
            EXPECT_EQ(figures->first + figures->second, home.written) << err;
        }

        // Storing goes on.
        home.write(files, 5);
        EXPECT_EQ(home.counted(*server), home.every_line()) << server->err();
        server->signal(SIGTERM);
        ASSERT_EQ(server->wait_exit(30s), 0) << server->err();
        EXPECT_EQ(integrity_of(home.db), "ok\n");
        EXPECT_EQ(test::stored_record_count(home.db), home.written);
        const std::vector<std::filesystem::path> kept = set_aside(home);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(integrity_of(kept.front()), "ok\n");

        server = home.start();
        EXPECT_NE(server->err().find("scanning… (db loaded " + std::to_string(home.written) + " records)"),
                  std::string::npos)
            << server->err();
        EXPECT_EQ(home.counted(*server), home.every_line());
        EXPECT_EQ(server->err().find("damaged"), std::string::npos) << server->err();
    }
}

} // namespace
} // namespace veloxa
