// The real server over a home laid out as the releases of the last year lay it out: WorkBuddy 5.5's folder
// beside the old one with subagents' files in both, pi's folder moved by its variable, Qoder's responses over
// several lines one folder deeper, Claude Code's XDG folder holding responses that ~/.claude holds too, iFlow's
// working directory on its user lines, Qwen's runtime folder moved by its settings. Every response counts
// once, with the figures and project its files give, through the first pass, live appends (a response's lines
// over two passes), a restart after lines written meanwhile, a rescan, and WorkBuddy 5.5 moving the old
// projects into its folder.
#include "qwen_iflow_fixtures.hpp"
#include "release_folders_fixtures.hpp"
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
using test::LineUsage;

const std::string workbuddy_sid = "5b8e2f10-aaaa-4bbb-8ccc-0123456789ab";
const std::string workbuddy_old = ".workbuddy/projects/home-u-WorkBuddy-shop/0f0e0d0c-1111-4222-8333-444455556666.jsonl";
const std::string workbuddy_new = ".workbuddy-ai/projects/home-u-WorkBuddy-shop/" + workbuddy_sid + ".jsonl";
const std::string workbuddy_sub_new =
    ".workbuddy-ai/projects/home-u-WorkBuddy-shop/" + workbuddy_sid + "/subagents/agent-a7f3e21.jsonl";
const std::string workbuddy_sub_old =
    ".workbuddy/projects/home-u-WorkBuddy-shop/0f0e0d0c-1111-4222-8333-444455556666/subagents/agent-b1.jsonl";
const std::string pi = "pi-agent/sessions/--w-app--/2026-01-05T10-00-00-000Z_0199b4c2-7e10-7a00-8b11-c2d3e4f5a6b7.jsonl";
const std::string qoder_sid = "a1b2c3d4-0000-4000-8000-00000000c0de";
const std::string qoder = ".qoder/projects/-w-app/transcript/" + qoder_sid + ".jsonl";
const std::string claude_sid = "7d2c1b0a-3e4f-4a5b-8c6d-9e0f1a2b3c4d";
const std::string claude_xdg = ".config/claude/projects/-w-app/" + claude_sid + ".jsonl";
const std::string claude_usual = ".claude/projects/-w-app/" + claude_sid + ".jsonl";
const std::string iflow_sid = "session-3f0c9a1e-1b2c-4d5e-8f90-0a1b2c3d4e5f";
const std::string iflow_api = ".iflow/projects/-w-work-api-service/" + iflow_sid + ".jsonl";
const std::string iflow_web = ".iflow/projects/-w-work-api-service-web/session-9d8c7b6a-0000-4000-8000-0000000000fe.jsonl";
const std::string qwen_sid = "6c3a5a55-0d5e-4d0e-9a52-3f7a1c2b9e01";
const std::string qwen = "qwen-out/projects/-w-app/chats/" + qwen_sid + ".jsonl";

// The time of step n, as the files write it.
std::string time_of(int n)
{
    return "2025-11-20T08:" + std::to_string(10 + n / 60) + ":" + (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) +
           ".000Z";
}

// Each agent's records, as "input/output project", sorted.
using Summary = std::map<int, std::vector<std::string>>;

class ReleaseFoldersE2e : public test::ServerHomeTest {
protected:
    void append(const std::string& relative, const std::string& line)
    {
        const fs::path file = home / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::app | std::ios::binary) << line << "\n";
    }

    void start_server() { start({"PI_CODING_AGENT_DIR=" + (home / "pi-agent").string()}); }

    // One line of Qoder's response `id` (input n), output `output`.
    std::string qoder_block(int n, int output, const std::string& block)
    {
        return test::response_line(qoder_sid, "/w/app", time_of(n), "msg_q" + std::to_string(n), "req_q" + std::to_string(n),
                                   "auto", LineUsage{.input = n, .output = output}, block);
    }

    // A response of input n in every assistant's files; Qoder's ends with `qoder_done` (its last block, with
    // output 90, comes later otherwise), Claude Code's is in both of its folders.
    void add_responses(int n, bool qoder_done = true)
    {
        append(workbuddy_new, test::workbuddy_line(time_of(n), "", "glm-4.6", n, 1, 0));
        append(workbuddy_sub_new, test::workbuddy_line(time_of(n + 1), "", "glm-4.6", n + 1, 1, 0));
        append(workbuddy_sub_old, test::workbuddy_line(time_of(n + 2), "", "glm-4.6", n + 2, 1, 0));
        append(pi, test::pi_message("m" + std::to_string(n), time_of(n), n, 1, 0));
        append(qoder, qoder_block(n, 1, "thinking"));
        if (qoder_done)
            append(qoder, qoder_block(n, 90, "text"));
        const std::string claude = test::response_line(claude_sid, "/w/app", time_of(n), "msg_c" + std::to_string(n),
                                                       "req_c" + std::to_string(n), "claude-sonnet-4",
                                                       LineUsage{.input = n, .output = 1});
        append(claude_xdg, claude);
        append(claude_usual, claude);
        append(iflow_api, test::iflow_line(iflow_sid, time_of(n), "", n, 1));
        append(iflow_web, test::iflow_line(iflow_sid, time_of(n), "", n + 1, 1));
        append(qwen, test::qwen_record("assistant", "a" + std::to_string(n), qwen_sid, time_of(n), "/w/app",
                                       test::openai_usage(n, 1, 0, 0)));
    }

    void write_headers()
    {
        test::write_file(home / ".qwen/settings.json", R"({"advanced": {"runtimeOutputDir": "~/qwen-out"}})");
        append(pi, test::pi_header("0199b4c2-7e10-7a00-8b11-c2d3e4f5a6b7", time_of(0), "/w/app"));
        append(iflow_api, test::iflow_user_line(iflow_sid, time_of(0), "/w/work/api-service"));
        append(iflow_web, test::iflow_user_line(iflow_sid, time_of(0), "/w/work/api-service-web"));
        append(workbuddy_old, test::workbuddy_line(time_of(0), "/w/shop", "glm-4.5", 7, 1, 0));
    }

    static Summary summary_of(const json& records)
    {
        Summary found;
        for (const json& record : records)
            found[record["a"].get<int>()].push_back(std::to_string(record["i"].get<std::int64_t>()) + "/" +
                                                    std::to_string(record["o"].get<std::int64_t>()) + " " +
                                                    record["p"].get<std::string>());
        for (auto& [agent, texts] : found)
            std::sort(texts.begin(), texts.end());
        return found;
    }

    // Once /api/data shows `expected`, and still does a few passes later.
    void expect_records(const Summary& expected, const char* step)
    {
        const auto deadline = std::chrono::steady_clock::now() + test::ingest_limit;
        Summary found;
        do {
            found = summary_of(test::get_json(port, "/api/data")["records"]);
            if (found == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        if (found == expected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            found = summary_of(test::get_json(port, "/api/data")["records"]);
        }
        EXPECT_EQ(found, expected) << step;
    }

    // What the responses of steps `steps` give, beside the old WorkBuddy session's record.
    static Summary expected_for(std::initializer_list<int> steps, int last_qoder_output = 90)
    {
        Summary expected;
        expected[0].push_back("7/1 /w/shop");
        for (const int n : steps) {
            for (int k = 0; k < 3; ++k)
                expected[0].push_back(std::to_string(n + k) + "/1 shop");
            expected[2].push_back(std::to_string(n) + "/1 /w/app");
            expected[3].push_back(std::to_string(n) + "/1 /w/app");
            expected[5].push_back(std::to_string(n) + "/1 /w/app");
            expected[7].push_back(std::to_string(n) + "/1 /w/work/api-service");
            expected[7].push_back(std::to_string(n + 1) + "/1 /w/work/api-service-web");
            expected[8].push_back(std::to_string(n) + "/" + std::to_string(n == *std::prev(steps.end()) ? last_qoder_output : 90) +
                                  " -w-app");
        }
        for (auto& [agent, texts] : expected)
            std::sort(texts.begin(), texts.end());
        return expected;
    }
};

TEST_F(ReleaseFoldersE2e, EveryResponseCountsOnceThroughLivePassesARestartAndARescan)
{
    write_headers();
    add_responses(10);
    start_server();
    expect_records(expected_for({10}), "first pass");

    // A Qoder response whose last block comes a pass later: one record, with the final output.
    add_responses(20, false);
    expect_records(expected_for({10, 20}, 1), "live, a response begun");
    append(qoder, qoder_block(20, 90, "text"));
    expect_records(expected_for({10, 20}), "live, the response ended");
    server->stop();

    add_responses(30);
    start_server();
    const Summary all = expected_for({10, 20, 30});
    expect_records(all, "after a restart");

    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    expect_records(all, "after a rescan");
    server->stop();
    start_server();
    expect_records(all, "after a rescan and a restart");

    // WorkBuddy 5.5 takes the old projects into its folder: the same sessions, counted once.
    for (const fs::directory_entry& entry : fs::directory_iterator(home / ".workbuddy/projects/home-u-WorkBuddy-shop"))
        fs::rename(entry.path(), home / ".workbuddy-ai/projects/home-u-WorkBuddy-shop" / entry.path().filename());
    expect_records(all, "the old projects moved");
    server->stop();
    start_server();
    expect_records(all, "moved, after a restart");
}

} // namespace
} // namespace veloxa
