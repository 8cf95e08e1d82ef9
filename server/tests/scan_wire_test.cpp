// The scan routes and the sources report on the real server: a job started over HTTP runs to its end on
// the server's own pool and ingest loop, and the replies carry the exact wire forms.
#include "discover_fixture.hpp"
#include "raw_http_client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace veloxa;
using nlohmann::json;
using test::body_of;
using test::make_request;
using test::status_of;

namespace {

// Sends one request built by make_request and returns the whole reply as text, headers included,
// which is why the content type can be searched for in it and status_of and body_of can pick it
// apart.
std::string exchange(std::uint16_t port, std::string_view method, std::string_view target)
{
    return test::http_exchange(port, make_request(method, target, port));
}

} // namespace

TEST(ScanWire, JobRunsToItsEndAndTheReportSeesItsAdditions)
{
    test::TempDir home;
    // Two usage files in the temporary HOME: one under the Codex sessions folder, and six lines in
    // a folder that only the scan can add as a new source; XDG_DATA_DIRS names a folder the test
    // never creates.
    test::write_usage_file(home / ".codex/sessions/2026/01/01/rollout-1.jsonl", 2);
    test::write_usage_file(home / ".local/share/newtool/run7.log", 6);
    test::ServerProcess server(home.path(), {"--port", "0", "--db", (home / "store.db").string()},
                               {"XDG_DATA_DIRS=" + (home / "no-system-data").string()});
    std::optional<std::uint16_t> port = server.wait_serving(std::chrono::seconds(30));
    ASSERT_TRUE(port) << server.err();

    std::string idle = exchange(*port, "GET", "/api/scan/status");
    EXPECT_EQ(status_of(idle), 200);
    EXPECT_NE(idle.find("application/json; charset=utf-8"), std::string::npos);
    // The exact idle reply: keys in alphabetical order, report null and an empty phase before any
    // job has run.
    EXPECT_EQ(body_of(idle),
              R"({"elapsed_s":0.0,"files_reset":0,"log":[],"phase":"","records":0,"report":null,"running":false})");

    EXPECT_EQ(body_of(exchange(*port, "POST", "/api/scan/start")), R"({"ok":true,"started":true})");
    // A second start while the first job still runs is refused with running:true, which relies on
    // the job lasting at least three seconds, as checked below.
    EXPECT_EQ(body_of(exchange(*port, "POST", "/api/scan/start")), R"({"ok":false,"running":true})");

    json status;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // With exceptions turned off, a body that does not parse gives a value that is not an
        // object, which ends the loop and fails the assertion below.
        status = json::parse(body_of(exchange(*port, "GET", "/api/scan/status")), nullptr, false);
    } while (status.is_object() && status["running"] == true && std::chrono::steady_clock::now() < give_up);
    ASSERT_TRUE(status.is_object());
    ASSERT_EQ(status["running"], false) << status.dump();

    EXPECT_EQ(status["phase"], "完成");
    EXPECT_EQ(status["files_reset"], 1); // the Codex transcript that the start-up pass tracks
    EXPECT_GE(status["elapsed_s"].get<double>(), 3.0);
    const json& log = status["log"];
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], "① 重置 1 个转录文件的读取位置，历史重新读入（后台按秒推进）");
    EXPECT_NE(std::find(log.begin(), log.end(), "   · T3 Newtool：1 个文件 / 6 行可解析（新收录）"), log.end());
    EXPECT_EQ(log[log.size() - 2], "✓ 完成：新收录 1 个数据源（Newtool）");
    const json& report = status["report"];
    EXPECT_EQ(report["added"], json::array({"Newtool"}));
    EXPECT_EQ(report["records_before"], 0);
    // Both figures in the last log line equal records_after because records_before is 0.
    EXPECT_EQ(log.back(), "   当前记录数 " + std::to_string(report["records_after"].get<std::int64_t>()) + "（+" +
                              std::to_string(report["records_after"].get<std::int64_t>()) + " 条）");

    std::string sources_reply = exchange(*port, "GET", "/api/sources");
    EXPECT_EQ(status_of(sources_reply), 200);
    json sources = json::parse(body_of(sources_reply));
    // The Codex source sits at index 1, and the discovered source is appended last, at index 10,
    // with run7.log widened to the pattern run*.log.
    ASSERT_EQ(sources["sources"].size(), 11u);
    EXPECT_EQ(sources["sources"][1]["files"], 1);
    EXPECT_EQ(sources["sources"][1]["bases"][0], json::parse(R"({"exists":true,"path":"~/.codex"})"));
    const json& added = sources["sources"][10];
    EXPECT_EQ(added["name"], "Newtool");
    EXPECT_EQ(added["discovered"], true);
    EXPECT_EQ(added["patterns"], json::array({"~/.local/share/newtool/run*.log"}));
    EXPECT_EQ(sources["probes"].size(), 8u);
}
