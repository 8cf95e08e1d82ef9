// The real server meets a Codex rollout in one run and, after a restart, a child forked from it that replays
// its token counts: the store ends up with every model call once, also after a rescan and in live turns.
#include "server_home_test.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace veloxa {
namespace {

using nlohmann::json;

const std::string parent_id = "0a0a0a0a-0000-4000-8000-000000000002";
const std::string child_id = "0a0a0a0a-0000-4000-8000-000000000003";
const std::string sibling_id = "0a0a0a0a-0000-4000-8000-000000000004";

std::string token_count(const std::string& time, int total, int last)
{
    return R"({"timestamp":")" + time + R"(","type":"event_msg","payload":{"type":"token_count","info":)"
           R"({"total_token_usage":{"input_tokens":)" + std::to_string(total) +
           R"(,"output_tokens":1},"last_token_usage":{"input_tokens":)" + std::to_string(last) +
           R"(,"output_tokens":1}}}})" "\n";
}

std::string header(const std::string& thread, const std::string& extra)
{
    return R"({"timestamp":"2026-03-01T10:00:00Z","type":"session_meta","payload":{"id":")" + thread +
           R"(","cwd":"/w","model_provider":"openai")" + extra + "}}\n";
}

// A child forked from the parent's two turns (100, then 150), its replay restamped to its creation time, then
// its own turn (40).
std::string forked_child()
{
    return header(child_id, R"(,"forked_from_id":")" + parent_id + "\"") + token_count("2026-03-01T11:00:00.001Z", 100, 100) +
           token_count("2026-03-01T11:00:00.002Z", 250, 150) + token_count("2026-03-01T11:00:00.500Z", 290, 40);
}

class CodexReplayE2e : public test::ServerHomeTest {
protected:
    std::filesystem::path rollout(const std::string& thread) const
    {
        return home / (".codex/sessions/2026/03/01/rollout-2026-03-01T10-00-00-" + thread + ".jsonl");
    }

    // The input counts of /api/data's records once there are `count` of them.
    std::vector<int> wait_inputs(std::size_t count)
    {
        std::vector<int> inputs;
        for (const json& record : test::wait_data_records(port, count))
            inputs.push_back(record["i"].get<int>());
        return inputs;
    }
};

TEST_F(CodexReplayE2e, ChildAfterARestartAndARescanCountsOnlyItsOwnTurns)
{
    const std::string parent_turns =
        token_count("2026-03-01T10:01:00Z", 100, 100) + token_count("2026-03-01T10:02:00Z", 250, 150);
    test::write_file(rollout(parent_id), header(parent_id, "") + parent_turns);
    start();
    EXPECT_EQ(wait_inputs(2), (std::vector<int>{100, 150}));
    server->stop();

    // Forked while the server was down.
    test::write_file(rollout(child_id), forked_child());
    start();
    EXPECT_EQ(wait_inputs(3), (std::vector<int>{100, 150, 40}));

    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_EQ(test::body_of(reply), R"({"files_reset":2,"ok":true})");
    // A turn written after the reset shows that a pass has read both files again since.
    std::ofstream(rollout(child_id), std::ios::app) << token_count("2026-03-01T11:05:00Z", 360, 70);
    EXPECT_EQ(wait_inputs(4), (std::vector<int>{100, 150, 40, 70}));
}

// The parent's rollout is deleted after it and its child were counted: a rescan after a restart reads the
// child again from its start, and its replay of the parent's turns, which the store holds, counts no more.
TEST_F(CodexReplayE2e, ParentDeletedAfterItWasCountedIsNotCountedAgainOnARescan)
{
    const std::string replay =
        token_count("2026-03-01T10:01:00Z", 100, 100) + token_count("2026-03-01T10:02:00Z", 250, 150);
    test::write_file(rollout(parent_id), header(parent_id, "") + replay);
    test::write_file(rollout(child_id), forked_child());
    start();
    EXPECT_EQ(wait_inputs(3), (std::vector<int>{100, 150, 40}));
    server->stop();

    std::filesystem::remove(rollout(parent_id));
    start();
    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    std::ofstream(rollout(child_id), std::ios::app) << token_count("2026-03-01T11:05:00Z", 360, 70);
    EXPECT_EQ(wait_inputs(4), (std::vector<int>{100, 150, 40, 70}));
}

// The parent's rollout is not on disk: the first child counts the copied turns, a sibling met after a restart
// does not, nor does the parent's rollout when it is restored later; its later turn does.
TEST_F(CodexReplayE2e, SiblingsOfAMissingParentAndTheParentRestoredCountEachCallOnce)
{
    const std::string replay =
        token_count("2026-03-01T10:01:00Z", 100, 100) + token_count("2026-03-01T10:02:00Z", 250, 150);
    const std::string forked = R"(,"forked_from_id":")" + parent_id + "\"";
    test::write_file(rollout(child_id), header(child_id, forked) + replay +
                                            token_count("2026-03-01T11:00:00Z", 290, 40));
    start();
    EXPECT_EQ(wait_inputs(3), (std::vector<int>{100, 150, 40}));
    server->stop();

    test::write_file(rollout(sibling_id), header(sibling_id, forked) + replay +
                                              token_count("2026-03-01T11:30:00Z", 320, 70));
    start();
    EXPECT_EQ(wait_inputs(4), (std::vector<int>{100, 150, 40, 70}));

    test::write_file(rollout(parent_id), header(parent_id, "") + replay + token_count("2026-03-01T12:00:00Z", 450, 200));
    EXPECT_EQ(wait_inputs(5), (std::vector<int>{100, 150, 40, 70, 200}));
    server->stop();

    start();
    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_EQ(test::body_of(reply), R"({"files_reset":3,"ok":true})");
    std::ofstream(rollout(parent_id), std::ios::app) << token_count("2026-03-01T12:30:00Z", 460, 10);
    EXPECT_EQ(wait_inputs(6), (std::vector<int>{100, 150, 40, 70, 200, 10}));
}

} // namespace
} // namespace veloxa
