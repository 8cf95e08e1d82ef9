// The real server over a home of Qwen Code and iFlow CLI files as their releases write them: every request
// counts once while lines are appended and the old session document is rewritten, across a restart (with a
// counted message's figures grown meanwhile), a rescan and the session's move to the archive, and the copies
// Qwen writes beside its requests never add a record.
#include "qwen_iflow_fixtures.hpp"
#include "server_home_test.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace veloxa {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string sid = "6c3a5a55-0d5e-4d0e-9a52-3f7a1c2b9e01";
const std::string iflow_sid = "session-3f0c9a1e-1b2c-4d5e-8f90-0a1b2c3d4e5f";
const std::string chat = ".qwen/projects/-w-app/chats/" + sid + ".jsonl";
const std::string subagent = ".qwen/projects/-w-app/subagents/" + sid + "/agent-reviewer-1.jsonl";
const std::string document = ".qwen/tmp/9f86d081884c7d65/chats/session-2025-06-01T10-00-e7d1a2b3.json";
const std::string iflow = ".iflow/projects/-w-app/" + iflow_sid + ".jsonl";

// The time of the n-th request of a session, as its files write it.
std::string time_of(int n)
{
    return "2025-11-20T08:" + std::to_string(10 + n / 60) + ":" + (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) +
           ".000Z";
}

class QwenIflowE2e : public test::ServerHomeTest {
protected:
    void append(const std::string& relative, const std::string& line)
    {
        const fs::path file = home / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::app | std::ios::binary) << line << "\n";
    }

    // Request n of the main session (with its telemetry copy), of a subagent (with the copy in the main file),
    // and of iFlow (after an interactive turn); each has input n.
    void add_requests(int n)
    {
        append(chat, test::qwen_record("assistant", "a" + std::to_string(n), sid, time_of(n), "/w/app",
                                       test::openai_usage(n, 1, 0, 0)));
        append(chat, test::qwen_telemetry(sid, time_of(n), "/w/app", n, 1));
        append(subagent, test::qwen_record("assistant", "s" + std::to_string(n), sid, time_of(n + 1), "/w/app",
                                           test::gemini_usage(n + 1, 1, 1, 0), R"("isSidechain":true,)"));
        append(chat, test::qwen_telemetry(sid, time_of(n + 1), "/w/app", n + 1, 2, "reviewer"));
        append(iflow, test::iflow_line(iflow_sid, time_of(n), "/w/app", 0, 0));
        append(iflow, test::iflow_line(iflow_sid, time_of(n + 2), "/w/app", n + 2, 1));
    }

    // The document rewritten whole (through a temporary file) with its messages 1..count, message k having input
    // 1000 + k and output `output`.
    void write_document(int count, int output = 5)
    {
        std::vector<test::DocumentTurn> turns;
        for (int k = 1; k <= count; ++k)
            turns.push_back({.id = "m" + std::to_string(k), .time = "2025-06-01T10:0" + std::to_string(k) + ":00.000Z",
                             .input = 1000 + k, .output = output});
        const fs::path file = home / document;
        fs::create_directories(file.parent_path());
        test::write_file(file.string() + ".tmp", test::qwen_document(turns));
        fs::rename(file.string() + ".tmp", file);
    }

    // Once /api/data holds as many records as `expected` names: each agent's inputs, sorted.
    void expect_inputs(const std::map<int, std::vector<int>>& expected, const char* step)
    {
        std::size_t count = 0;
        for (const auto& [agent, inputs] : expected)
            count += inputs.size();
        const json records = test::wait_data_records(port, count);
        std::map<int, std::vector<int>> found;
        for (const json& record : records)
            found[record["a"].get<int>()].push_back(record["i"].get<int>());
        for (auto& [agent, inputs] : found)
            std::sort(inputs.begin(), inputs.end());
        EXPECT_EQ(found, expected) << step;
    }
};

TEST_F(QwenIflowE2e, EveryRequestCountsOnceThroughLivePassesARestartAndARescan)
{
    add_requests(10);
    write_document(2);
    start();
    expect_inputs({{3, {10, 11, 1001, 1002}}, {7, {12}}}, "first pass");

    add_requests(20);
    write_document(3);
    expect_inputs({{3, {10, 11, 20, 21, 1001, 1002, 1003}}, {7, {12, 22}}}, "live");
    server->stop();

    // While it was down: more requests, and the document rewritten with grown figures and one more message.
    add_requests(30);
    write_document(4, 9);
    start();
    const std::map<int, std::vector<int>> all = {{3, {10, 11, 20, 21, 30, 31, 1001, 1002, 1003, 1004}},
                                                 {7, {12, 22, 32}}};
    expect_inputs(all, "after a restart");

    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a pass or two over everything read again
    expect_inputs(all, "after a rescan");
    server->stop();
    start();
    expect_inputs(all, "after a rescan and a restart");

    // The session archived: the same session where it lies now, counted once.
    fs::create_directories((home / chat).parent_path() / "archive");
    fs::rename(home / chat, (home / chat).parent_path() / "archive" / (home / chat).filename());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    expect_inputs(all, "archived");
    server->stop();
    start();
    expect_inputs(all, "archived, after a restart");
}

} // namespace
} // namespace veloxa
