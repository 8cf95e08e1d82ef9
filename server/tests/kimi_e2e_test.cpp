// The real server over a home of every shape Kimi CLI, Kimi Code, Qwen Code and iFlow CLI write today, while
// lines are appended (forks and subagents among them), across a restart and a rescan: every request counts
// once, and the figures are those that --scan finds in the same home.
#include "kimi_fixtures.hpp"
#include "parsers/kimi_roots.hpp"
#include "qwen_iflow_fixtures.hpp"
#include "server_home_test.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace veloxa {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::KimiUsage;

// Per agent: the number of records and the sums of i, o and c.
using Totals = std::map<int, std::array<std::int64_t, 4>>;

// Groups records by their "a" number: slot 0 counts records and slots 1 to 3 add up i, o and c.
// The map's operator[] starts each newly seen agent at all zeros.
Totals totals_of(const json& records)
{
    Totals totals;
    for (const json& record : records) {
        auto& sums = totals[record["a"].get<int>()];
        sums[0] += 1;
        sums[1] += record["i"].get<std::int64_t>();
        sums[2] += record["o"].get<std::int64_t>();
        sums[3] += record["c"].get<std::int64_t>();
    }
    return totals;
}

const std::string kimi_sid = "0199a213-81c0-7800-8aa1-bc0a1e3d7f3c";
const std::string code_sid = "session_7d2c9e10-3b4a-4c5d-9e6f-a1b2c3d4e5f6";
const std::string code_fork_sid = "session_11112222-3333-4444-5555-666677778888";
const std::string qwen_sid = "6c3a5a55-0d5e-4d0e-9a52-3f7a1c2b9e01";
const std::string iflow_sid = "session-3f0c9a1e-1b2c-4d5e-8f90-0a1b2c3d4e5f";

// Each helper writes lines into the temporary home and, through expect, adds what those lines
// should yield to expected_. This lets expect_totals compare the server's records with a running
// tally kept in the same Totals shape.
class KimiE2e : public test::ServerHomeTest {
protected:
    // Creates the directories on first use and appends one whole line. The temporary stream closes
    // at the end of the statement, so the line is on disk before the call returns.
    void append(const std::string& relative, const std::string& line)
    {
        const fs::path file = home / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::app | std::ios::binary) << line << "\n";
    }

    // The group directory is md5_hex of home/app, the work directory the test lists through
    // kimi_json. The trailing slash lets callers append a file name.
    std::string kimi_session(const std::string& session) const
    {
        return ".kimi/sessions/" + parsers::md5_hex((home / "app").string()) + "/" + session + "/";
    }

    // Request n of every assistant, each with its copies; a request with input n.. counts once.
    void add_requests(int n)
    {
        // Epoch seconds with a fraction, as Kimi CLI writes them; n keeps each batch's times
        // apart.
        const std::string time = std::to_string(1766000000 + n) + ".25";
        const std::string id = "chatcmpl-" + std::to_string(n);
        const std::string sub = "chatcmpl-sub-" + std::to_string(n);
        // The content line and the status without usage add no record. The subagent's update sits
        // both in the parent's file and in its own file with the same id, and counts once.
        append(kimi_session(kimi_sid) + "wire.jsonl", test::kimi_content(time));
        append(kimi_session(kimi_sid) + "wire.jsonl", test::kimi_status(time, std::nullopt, std::nullopt));
        append(kimi_session(kimi_sid) + "wire.jsonl", test::kimi_status(time, KimiUsage{n, 2, 100, 10}, id));
        append(kimi_session(kimi_sid) + "wire.jsonl",
               test::kimi_subagent_event(time, "agent-1", KimiUsage{n + 1, 3, 0, 0}, sub));
        append(kimi_session(kimi_sid) + "subagents/agent-1/wire.jsonl",
               test::kimi_status(time, KimiUsage{n + 1, 3, 0, 0}, sub));
        // Input is other plus both cache figures, and c is the cache read: for n = 10 that is 10 +
        // 100 + 10 = 120 input, 2 output, 100 cache.
        expect(6, {n + 110, 2, 100});
        expect(6, {n + 1, 3, 0});

        const long long ms = 1766000000000LL + n * 1000LL;
        const std::string code_file = ".kimi-code/sessions/wd_app_0123456789ab/" + code_sid + "/agents/main/wire.jsonl";
        // The step end repeats the request's usage and the all-zero session-scope record adds
        // nothing, so one record per batch comes from this file. For n = 10 its input is 12 + 50 =
        // 62.
        append(code_file, test::kimi_code_step_end(ms, n + 2, 4));
        append(code_file, test::kimi_code_usage(ms, "kimi-code/kimi-for-coding", n + 2, 4, 50, 0));
        append(code_file, test::kimi_code_usage(ms + 1, "kimi-code/kimi-for-coding", 0, 0, 0, 0, "session"));
        expect(6, {n + 52, 4, 50});

        const std::string chat = ".qwen/projects/-w-app/chats/" + qwen_sid + ".jsonl";
        // n % 40 keeps the seconds field between 10 and 49, always two digits.
        const std::string at = "2025-11-20T08:10:" + std::to_string(10 + n % 40) + ".000Z";
        append(chat, test::qwen_record("assistant", "a" + std::to_string(n), qwen_sid, at, "/w/app",
                                       test::openai_usage(n + 3, 1, 0, 0)));
        // The telemetry line repeats the chat record's counts and must not add a second record.
        append(chat, test::qwen_telemetry(qwen_sid, at, "/w/app", n + 3, 1));
        expect(3, {n + 3, 1, 0});

        const std::string iflow = ".iflow/projects/-w-app/" + iflow_sid + ".jsonl";
        // This all-zero line yields no record; only the next one does.
        append(iflow, test::iflow_line(iflow_sid, at, "/w/app", 0, 0));
        append(iflow, test::iflow_line(iflow_sid, at, "/w/app", n + 4, 1));
        expect(7, {n + 4, 1, 0});
    }

    // A fork of the Kimi CLI session and one of the Kimi Code session, each with one request of its own.
    void fork_sessions(int n)
    {
        const fs::path source = home / kimi_session(kimi_sid) / "wire.jsonl";
        const fs::path fork = home / kimi_session("4f1e2d3c-0000-4000-8000-00000000f0f0") / "wire.jsonl";
        fs::create_directories(fork.parent_path());
        // copy_file throws if the fork already exists, so this runs once per home. The copy
        // carries every line the source held, all already counted.
        fs::copy_file(source, fork);
        append(kimi_session("4f1e2d3c-0000-4000-8000-00000000f0f0") + "wire.jsonl",
               test::kimi_status("1766009999.5", KimiUsage{n, 9, 0, 0}, "chatcmpl-fork"));
        expect(6, {n, 9, 0});

        const std::string dir = ".kimi-code/sessions/wd_app_0123456789ab/";
        const fs::path code_source = home / dir / code_sid / "agents/main/wire.jsonl";
        const fs::path code_fork = home / dir / code_fork_sid / "agents/main/wire.jsonl";
        fs::create_directories(code_fork.parent_path());
        fs::copy_file(code_source, code_fork);
        // Only lines after the fork's last forked mark count, so the usage copied above it adds
        // nothing.
        append(dir + code_fork_sid + "/agents/main/wire.jsonl", test::kimi_code_forked(code_sid, 1766009999000));
        append(dir + code_fork_sid + "/agents/main/wire.jsonl",
               test::kimi_code_usage(1766009999500, "kimi-code/kimi-for-coding", n, 8, 0, 0));
        expect(6, {n, 8, 0});
    }

    void expect(int agent, std::array<std::int64_t, 3> counts)
    {
        auto& sums = expected_[agent];
        sums[0] += 1;
        for (std::size_t k = 0; k < 3; ++k)
            sums[k + 1] += counts[k];
    }

    void expect_totals(const char* step)
    {
        std::size_t count = 0;
        for (const auto& [agent, sums] : expected_)
            count += static_cast<std::size_t>(sums[0]);
        // Passes test::wait_data_records the record count summed over all agents; step names the
        // stage in a failure message.
        EXPECT_EQ(totals_of(test::wait_data_records(port, count)), expected_) << step;
    }

    Totals expected_;
};

TEST_F(KimiE2e, EveryRequestCountsOnceLiveAfterARestartAndARescanAsScanFindsThem)
{
    // These configs map Kimi CLI's default model to kimi-k2-0905 and the Kimi Code alias to kfc,
    // the only two model names accepted for agent 6 further down.
    test::write_file(home / ".kimi/config.toml", "default_model = \"k2\"\n[models.k2]\nmodel = \"kimi-k2-0905\"\n");
    test::write_file(home / ".kimi/kimi.json", test::kimi_json((home / "app").string()));
    test::write_file(home / ".kimi-code/config.toml", "[models.\"kimi-code/kimi-for-coding\"]\nmodel = \"kfc\"\n");
    add_requests(10);
    // The server starts over files already written, so its first pass reads them whole.
    start();
    expect_totals("first pass");

    add_requests(20);
    expect_totals("live");
    fork_sessions(30); // the forks' copies meet requests counted in earlier passes
    expect_totals("forks");
    server->stop();

    // Lines appended while the server is down must be read after the restart without counting the
    // earlier ones again.
    add_requests(40);
    start();
    expect_totals("after a restart");

    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a pass or two over everything read again
    expect_totals("after a rescan");
    const json records = test::get_json(port, "/api/data")["records"];
    for (const json& record : records) {
        if (record["a"] == 6) {
            EXPECT_TRUE(record["m"] == "kimi-k2-0905" || record["m"] == "kfc") << record.dump();
        }
    }
    server->stop();

    // A separate --scan process over the same home must exit with 0 within 60 seconds and print
    // the same totals in its stdout records.
    test::ServerProcess scan(home.path(), {"--scan"});
    ASSERT_EQ(scan.wait_exit(std::chrono::seconds(60)), 0) << scan.err();
    EXPECT_EQ(totals_of(json::parse(scan.out())["records"]), expected_) << "--scan";
}

} // namespace
} // namespace veloxa
