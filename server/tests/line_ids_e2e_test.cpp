// The real server counts a Qwen, iFlow or Kimi message once by its line id: within a run, in live passes,
// after a restart (the ids read before it are not in memory, and the store alone cannot tell a rewritten
// message from a new one when its figures grew or its time is the file's) and after a rescan.
#include "server_home_test.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace veloxa {
namespace {

using nlohmann::json;

// One message line: its id (none when empty), its input count and the version of its figures (the output
// grows with each rewrite of the message).
struct Assistant {
    int agent;
    std::string file; // below HOME
    std::string (*line)(const std::string& id, int input, int version);
};

std::string id_member(const std::string& id) { return id.empty() ? "" : R"("id":")" + id + R"(",)"; }

const Assistant assistants[] = {
    {3, ".qwen/tmp/0123456789abcdef/chats/session-0a0a0a0a.jsonl",
     [](const std::string& id, int input, int version) {
         return "{" + id_member(id) + R"("timestamp":"2026-03-01T10:00:0)" + std::to_string(input % 10) +
                R"(Z","type":"gemini","tokens":{"input":)" + std::to_string(input) +
                R"(,"output":)" + std::to_string(version) + "}}\n";
     }},
    {7, ".iflow/projects/-home-dev-app/session-0b0b0b0b.jsonl",
     [](const std::string& id, int input, int version) {
         return "{" + id_member(id) + R"("type":"assistant","tokens":{"input":)" + std::to_string(input) +
                R"(,"output":)" + std::to_string(version) + "}}\n";
     }},
    {6, ".kimi/sessions/app/0c0c0c0c-0000-4000-8000-000000000001/context.jsonl",
     [](const std::string& id, int input, int version) {
         return "{" + id_member(id) + R"("role":"assistant","usage":{"input_tokens":)" + std::to_string(input) +
                R"(,"output_tokens":)" + std::to_string(version) + "}}\n";
     }},
};

class LineIdsE2e : public test::ServerHomeTest {
protected:
    // Appends to every assistant's transcript the lines of `messages` (id, input, version).
    void append(std::initializer_list<std::tuple<const char*, int, int>> messages)
    {
        for (const Assistant& assistant : assistants) {
            std::string text;
            for (const auto& [id, input, version] : messages)
                text += assistant.line(id, input, version);
            const std::filesystem::path file = home / assistant.file;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::app | std::ios::binary) << text;
        }
    }

    // Once /api/data holds `per_assistant` records of each assistant: each assistant's inputs, in order.
    void expect_inputs(const std::vector<int>& per_assistant, const char* step)
    {
        const json records = test::wait_data_records(port, per_assistant.size() * std::size(assistants));
        for (const Assistant& assistant : assistants) {
            std::vector<int> inputs;
            for (const json& record : records)
                if (record["a"] == assistant.agent)
                    inputs.push_back(record["i"].get<int>());
            std::sort(inputs.begin(), inputs.end());
            EXPECT_EQ(inputs, per_assistant) << step << ", agent " << assistant.agent;
        }
    }
};

TEST_F(LineIdsE2e, RepeatedIdsCountOnceInARunAfterARestartAndAfterARescan)
{
    // A message written twice, one without an id, another message.
    append({{"a", 10, 1}, {"", 5, 1}, {"b", 20, 1}, {"a", 10, 2}});
    start();
    expect_inputs({5, 10, 20}, "first pass");

    append({{"a", 10, 3}, {"c", 30, 1}});
    expect_inputs({5, 10, 20, 30}, "live");
    server->stop();

    // Written while the server was down: a message read in the run before, grown, and a new one.
    append({{"b", 20, 2}, {"d", 40, 1}});
    start();
    expect_inputs({5, 10, 20, 30, 40}, "after a restart");
    append({{"c", 30, 2}, {"e", 50, 1}, {"e", 50, 2}});
    expect_inputs({5, 10, 20, 30, 40, 50}, "live after a restart");

    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    append({{"d", 40, 2}, {"f", 60, 1}});
    expect_inputs({5, 10, 20, 30, 40, 50, 60}, "after a rescan");
    server->stop();

    append({{"f", 60, 2}, {"a", 10, 4}, {"g", 70, 1}});
    start();
    expect_inputs({5, 10, 20, 30, 40, 50, 60, 70}, "after a rescan and a restart");
}

} // namespace
} // namespace veloxa
