// Gemini CLI added as a custom source on a home that Antigravity shares: the check and the save accept its
// sessions under ~/.gemini/tmp while Antigravity's own folders stay refused as covered, the server counts
// the sessions' usage once although Gemini CLI writes a message again whenever it fills it in, and --scan
// prints what /api/data holds.
#include "discover_fixture.hpp"
#include "server_process.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace veloxa;
using nlohmann::json;
using test::texts_of;
namespace fs = std::filesystem;

namespace {

constexpr const char* project_hash = "3f7a1c9e5b2d4086a1e0c3b5d7f9e2a4c6b8d0f1e3a5c7b9d2f4e6a8c0b1d3e5";
constexpr const char* chats_pattern = "~/.gemini/tmp/*/chats/session-*.jsonl";

// One session as Gemini CLI appends it, a JSON record per line: the session's header, each message, and the
// metadata updates between them. A model message is written again, whole and under its id, once its token
// counts come in and again once its tool calls do; a message whose counts came first is written once.
std::string gemini_session()
{
    return R"({"sessionId":"8f1c2d3e-4b5a-4c6d-9e7f-a1b2c3d4e5f6","projectHash":")" + std::string(project_hash) +
           R"(","startTime":"2026-12-01T09:15:02.118Z","lastUpdated":"2026-12-01T09:15:02.118Z","kind":"main"})"
           "\n"
           R"({"id":"5d0e9a4c-1b2f-4e3d-8c7b-6a5f4e3d2c1b","timestamp":"2026-12-01T09:15:04.551Z","type":"user",)"
           R"("content":[{"text":"Why does the date test fail?"}]})"
           "\n"
           R"({"$set":{"lastUpdated":"2026-12-01T09:15:04.552Z"}})"
           "\n"
           R"({"id":"a3b4c5d6-e7f8-4a9b-8c0d-1e2f3a4b5c6d","timestamp":"2026-12-01T09:15:09.870Z","type":"gemini",)"
           R"("content":"Let me read the test first.","thoughts":[{"subject":"Reading the test","description":)"
           R"("The failure names the time zone.","timestamp":"2026-12-01T09:15:08.102Z"}],"tokens":null,)"
           R"("model":"gemini-2.5-pro"})"
           "\n"
           R"({"id":"a3b4c5d6-e7f8-4a9b-8c0d-1e2f3a4b5c6d","timestamp":"2026-12-01T09:15:09.870Z","type":"gemini",)"
           R"("content":"Let me read the test first.","thoughts":[{"subject":"Reading the test","description":)"
           R"("The failure names the time zone.","timestamp":"2026-12-01T09:15:08.102Z"}],"tokens":{"input":12034,)"
           R"("output":210,"cached":8192,"thoughts":95,"tool":0,"total":12339},"model":"gemini-2.5-pro"})"
           "\n"
           R"({"id":"a3b4c5d6-e7f8-4a9b-8c0d-1e2f3a4b5c6d","timestamp":"2026-12-01T09:15:09.870Z","type":"gemini",)"
           R"("content":"Let me read the test first.","thoughts":[{"subject":"Reading the test","description":)"
           R"("The failure names the time zone.","timestamp":"2026-12-01T09:15:08.102Z"}],"tokens":{"input":12034,)"
           R"("output":210,"cached":8192,"thoughts":95,"tool":0,"total":12339},"model":"gemini-2.5-pro",)"
           R"("toolCalls":[{"id":"read_file-1796116509870-0","name":"read_file","args":{"absolute_path":)"
           R"("/home/u/app/tests/test_dates.py"},"status":"success","timestamp":"2026-12-01T09:15:10.004Z",)"
           R"("result":[{"functionResponse":{"id":"read_file-1796116509870-0","name":"read_file","response":)"
           R"({"output":"def test_local_day():"}}}],"displayName":"ReadFile","description":"",)"
           R"("renderOutputAsMarkdown":true}]})"
           "\n"
           R"({"$set":{"lastUpdated":"2026-12-01T09:15:10.005Z"}})"
           "\n"
           R"({"id":"c7d8e9f0-a1b2-4c3d-9e4f-5a6b7c8d9e0f","timestamp":"2026-12-01T09:15:14.337Z","type":"gemini",)"
           R"("content":"The test reads the day in UTC.","thoughts":[],"tokens":{"input":13120,"output":388,)"
           R"("cached":12032,"thoughts":0,"tool":0,"total":13508},"model":"gemini-2.5-pro"})"
           "\n"
           R"({"$set":{"lastUpdated":"2026-12-01T09:15:14.338Z"}})"
           "\n";
}

class GeminiCliSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        chats = home / ".gemini/tmp" / project_hash / "chats";
        test::write_file(chats / "session-2026-12-01T09-15-8f1c2d3e.jsonl", gemini_session());
        test::write_file(home / ".gemini/settings.json", R"({"security":{"auth":{"selectedType":"oauth-personal"}}})");
        fs::create_directories(home / ".gemini/antigravity/conversations");
        fs::create_directories(home / ".gemini/antigravity-cli/conversations");
        server.emplace(home.path(), std::vector<std::string>{"--port", "0"});
        auto bound = server->wait_serving(20s);
        ASSERT_TRUE(bound) << server->err();
        port = *bound;
    }

    json post(std::string_view target, const json& body) { return test::post_json(port, target, body); }

    test::TempDir home;
    fs::path chats;
    std::optional<test::ServerProcess> server;
    std::uint16_t port = 0;
};

} // namespace

TEST_F(GeminiCliSource, CheckAcceptsTheSessionsAndRefusesAntigravitysFolders)
{
    // By the finder, and by field paths: the three lines with counts are found, the header, the user's
    // message, the updates and the message not yet counted are not.
    const json by_paths = {{"input", "tokens.input"}, {"output", "tokens.output"}, {"cached", "tokens.cached"},
                           {"time", "timestamp"},     {"model", "model"}};
    for (const json& body : {json{{"path", chats_pattern}}, json{{"path", chats_pattern}, {"format", "custom"},
                                                                 {"fields", by_paths}}}) {
        const json report = post("/api/custom/validate", body);
        SCOPED_TRACE(report.dump());
        ASSERT_EQ(report["ok"], true);
        EXPECT_EQ(report["files"], 1);
        EXPECT_EQ(report["parsed_lines"], 3);
        EXPECT_EQ(report["sample"]["model"], "gemini-2.5-pro");
        EXPECT_EQ(report["sample"]["output"], 210);
        EXPECT_EQ(report["sample"]["cached"], 8192);
        EXPECT_EQ(report["sample"]["time_ms"], 1796116509870);
    }

    for (const char* covered : {"~/.gemini/antigravity/conversations/*.db", "~/.gemini/antigravity-cli/conversations/*.db",
                                "~/.gemini/antigravity/*"}) {
        SCOPED_TRACE(covered);
        for (const char* route : {"/api/custom/validate", "/api/custom"}) {
            const json report = post(route, {{"path", covered}});
            EXPECT_EQ(report["ok"], false);
            EXPECT_EQ(report["error"], "这条路径已经在「Antigravity」的统计范围内，再加会重复计数");
        }
    }
    EXPECT_FALSE(fs::exists(home / ".veloxa/sources.json"));

    // The content scan that looks into every hidden folder finds the sessions by what they hold.
    server.reset();
    test::ServerProcess discover(home.path(), {"--discover", "--blind", "--json"});
    ASSERT_EQ(discover.wait_exit(60s), 0) << discover.err();
    const json groups = json::parse(discover.out())["groups"];
    const auto sessions = std::find_if(groups.begin(), groups.end(), [](const json& group) {
        return group["example"].get<std::string>().starts_with("~/.gemini/tmp/" + std::string(project_hash) + "/chats/");
    });
    ASSERT_NE(sessions, groups.end()) << groups.dump();
    EXPECT_EQ((*sessions)["lines"], 3);
}

TEST_F(GeminiCliSource, SavedSourceCountsEachMessageOnceAndScanAgrees)
{
    ASSERT_EQ(post("/api/custom", {{"name", "Gemini CLI"}, {"path", chats_pattern}}),
              (json{{"ok", true}, {"id", "gemini-cli"}, {"format", "jsonl-usage"},
                    {"note", "saved; the scan picks it up within a second"}}));
    // The message written again with its tool calls is the same usage: two records in all.
    const json records = test::wait_data_records(port, 2);
    ASSERT_EQ(records.size(), 2u) << records.dump();
    std::this_thread::sleep_for(1500ms); // a pass more reads nothing twice
    const json data = test::get_json(port, "/api/data")["records"];
    ASSERT_EQ(data.size(), 2u) << data.dump();
    for (const json& record : data) {
        EXPECT_EQ(record["a"], 10);
        EXPECT_EQ(record["m"], "gemini-2.5-pro");
    }
    EXPECT_EQ(data[0]["t"], 1796116509870);
    EXPECT_EQ(data[0]["o"], 210);
    EXPECT_EQ(data[0]["c"], 8192);
    EXPECT_EQ(data[1]["t"], 1796116514337);
    EXPECT_EQ(data[1]["o"], 388);

    // Checked again, the sessions are now the new source's.
    EXPECT_EQ(post("/api/custom/validate", {{"path", chats_pattern}})["owner"], "Gemini CLI");

    // --scan prints the records the store keeps, no more.
    server.reset();
    test::ServerProcess scan(home.path(), {"--scan"});
    ASSERT_EQ(scan.wait_exit(30s), 0) << scan.err();
    const json printed = json::parse(scan.out());
    EXPECT_EQ(texts_of(printed["records"]), texts_of(data));
}
