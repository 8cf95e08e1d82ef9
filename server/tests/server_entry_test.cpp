// Runs the real veloxa-server binary: the roads it takes from its command line and the store that cannot
// be opened or brought up to date.
#include "state/store/store.hpp"

#include "raw_http_client.hpp"
#include "server_process.hpp"
#include "stderr_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;

TEST(ServerEntry, StoreThatCannotBeOpenedEndsWithStatusOneAndSaysWhy)
{
    test::TempDir home;
    test::write_file(home / "not-a-db", std::string(1000, 'z'));
    std::filesystem::create_directories(home / "a-folder");
    struct Case {
        std::string store_path;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {(home / "not-a-db").string(), "file is not a database"},
        {(home / "not-a-db" / "veloxa.db").string(),
         "cannot create its folder " + (home / "not-a-db").string() + ": Not a directory"},
        {(home / "a-folder").string(), "unable to open database file (the path is a folder)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store_path);
        ServerProcess server(home.path(), {"--port", "0", "--db", c.store_path});
        EXPECT_EQ(server.wait_exit(30s), 1);
        std::string err = server.err();
        EXPECT_EQ(err.rfind("FATAL: cannot open SQLite store at " + c.store_path + ": " + c.cause, 0), 0u) << err;
        EXPECT_EQ(err.find("migration"), std::string::npos);
        EXPECT_EQ(err.back(), '\n');
    }
    EXPECT_EQ(test::read_file(home / "not-a-db"), std::string(1000, 'z'));
}

// A store step that fails ends the start with status 1 and a line naming the step, before anything is served,
// and leaves the store as it was.
TEST(ServerEntry, FailedStoreStepEndsWithStatusOneAndNamesIt)
{
    test::TempDir home;
    const std::filesystem::path db = home / "veloxa.db";
    {
        test::StderrCapture quiet;
        ASSERT_TRUE(state::open_store(db.string()));
    }
    // A store of an earlier release that has not taken the second repair, which cannot delete its positions.
    ASSERT_EQ(test::StoreFile(db).exec(
                  "INSERT INTO records(a,m,t,i,o,c,s,p) VALUES(2,'claude-x',100,1,2,3,'s','~/w');"
                  "INSERT INTO file_state(path, agent, off) VALUES('/a.jsonl', 2, 40);"
                  "DELETE FROM kv WHERE k IN ('store_version', 'migr:parser_repair_v2');"
                  "CREATE TRIGGER keep BEFORE DELETE ON file_state BEGIN SELECT RAISE(ABORT, 'kept'); END;"),
              "");
    ServerProcess server(home.path(), {"--port", "0", "--db", db.string()});
    EXPECT_EQ(server.wait_exit(30s), 1);
    EXPECT_EQ(server.err(), "FATAL: cannot open SQLite store at " + db.string() +
                                ": migration FAILED (parser_repair_v2): kept\n");
    EXPECT_EQ(test::stored_record_count(db), 1);
    EXPECT_EQ(test::StoreFile(db).integer("SELECT count(*) FROM kv WHERE k LIKE 'migr:%'"), 10);
}

// A path is written into the log with its control characters escaped, so that no folder's name can break
// a line in two or forge one.
TEST(ServerEntry, ControlCharactersOfTheStorePathAreEscapedInTheLog)
{
    test::TempDir home;
    const std::string folder = (home / "a\nserving on http:").string();
    const std::string escaped_folder = (home / "a\\x0aserving on http:").string();
    test::write_file(home / "not\x1b[2Ja-folder", "z");
    {
        ServerProcess server(home.path(), {"--port", "0", "--db", folder + "/veloxa.db"});
        ASSERT_TRUE(server.wait_serving(30s)) << server.err();
        EXPECT_NE(server.err().find(" (db: " + escaped_folder + "/veloxa.db)\n"), std::string::npos) << server.err();
        server.stop();
    }
    const std::string file = (home / "not\x1b[2Ja-folder").string();
    const std::string escaped_file = (home / "not\\x1b[2Ja-folder").string();
    ServerProcess server(home.path(), {"--port", "0", "--db", file + "/veloxa.db"});
    EXPECT_EQ(server.wait_exit(30s), 1);
    EXPECT_EQ(server.err(), "FATAL: cannot open SQLite store at " + escaped_file + "/veloxa.db: cannot create its folder " +
                                escaped_file + ": Not a directory\n");
}

TEST(ServerEntry, ABuiltServerServesItsOwnPagesFromAnyFolder)
{
    // No pages in ~/.veloxa, none in the working folder (the test's), no data folder named: the server
    // finds the pages built in its own build tree.
    test::TempDir home;
    ServerProcess server(home.path(), {"--port", "0", "--db", (home / "store.db").string()}, {"VELOXA_DATA_DIR="});
    std::optional<std::uint16_t> port = server.wait_serving(30s);
    ASSERT_TRUE(port);
    for (const char* page : {"/", "/settings", "/vendor/chart.umd.min.js"}) {
        std::string reply = test::http_exchange(*port, test::make_request("GET", page, *port));
        std::string file = page == std::string("/") ? "dashboard.html"
                           : page == std::string("/settings") ? "settings.html" : "vendor/chart.umd.min.js";
        std::filesystem::path expected = std::filesystem::path(VELOXA_PAGES_DIR) / file;
        if (!std::filesystem::exists(expected))
            continue; // the chart script is missing when npm could not fetch it
        EXPECT_EQ(test::status_of(reply), 200) << page;
        EXPECT_EQ(test::body_of(reply), test::read_file(expected)) << page;
    }
    server.stop();
}

TEST(ServerEntry, OneShotModesNeverTouchTheStore)
{
    const std::vector<std::vector<std::string>> commands = {
        {"--scan"}, {"--discover"}, {"--discover", "--json", "--blind"}, {"--scan", "--discover"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        test::TempDir home;
        ServerProcess mode(home.path(), args);
        EXPECT_EQ(mode.wait_exit(30s), 0);
        EXPECT_FALSE(std::filesystem::exists(home / ".veloxa"));
    }
}

// --help prints the usage and ends, whatever else is asked for; a mistyped option is still ignored, and said.
TEST(ServerEntry, HelpPrintsTheUsageAndAnUnknownArgumentIsNamed)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--port", "0", "--help", "--scan"}}) {
        SCOPED_TRACE(args.front());
        test::TempDir home;
        ServerProcess help(home.path(), args);
        EXPECT_EQ(help.wait_exit(30s), 0);
        EXPECT_TRUE(help.out().starts_with("Usage: veloxa-server [--port N] [--db PATH]\n")) << help.out();
        EXPECT_NE(help.out().find("  --discover "), std::string::npos);
        EXPECT_EQ(help.err(), "");
        EXPECT_FALSE(std::filesystem::exists(home / ".veloxa"));
    }

    test::TempDir home;
    ServerProcess server(home.path(), {"--prot", "9999", "--port", "0", "-h"});
    ASSERT_TRUE(server.wait_serving(30s)) << server.err();
    EXPECT_TRUE(server.err().starts_with("veloxa-server: ignoring unknown argument \"--prot\"\n"
                                         "veloxa-server: ignoring unknown argument \"9999\"\n"
                                         "veloxa-server: ignoring unknown argument \"-h\"\n"))
        << server.err();
    EXPECT_EQ(server.out(), "");
    server.stop();
}

TEST(ServerEntry, ServerRoadCreatesAndRepairsTheDefaultStore)
{
    test::TempDir home;
    ServerProcess server(home.path(), {"--port", "0", "--json"});
    ASSERT_TRUE(server.wait_stderr("migration applied: response_keys_v1\n", 30s)) << server.err();
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ".veloxa" / "veloxa.db"));
    EXPECT_EQ(server.wait_exit(0ms), std::nullopt); // still serving
}

} // namespace
} // namespace veloxa
