// The real server meets a Codex rollout in one run and, after a restart, a child forked from it that replays
// its token counts: the store ends up with every model call once, also after a rescan and in live turns.
#include "server_home_test.hpp"
#include "raw_http_client.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

namespace veloxa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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

// The inputs of the records in the `new` batches that an event stream carried, in order.
std::vector<int> streamed_inputs(const std::string& wire)
{
    std::string_view rest(wire);
    rest.remove_prefix(std::min(rest.size(), rest.find("\r\n\r\n") + 4));
    const std::string body = test::dechunk(rest);
    std::vector<int> inputs;
    for (std::size_t at = 0; (at = body.find("data: ", at)) != std::string::npos; at += 6) {
        const json event = json::parse(body.substr(at + 6, body.find("\n\n", at) - at - 6), nullptr, false);
        for (const json& record : event.value("new", json::array()))
            inputs.push_back(record["i"].get<int>());
    }
    return inputs;
}

// Codex archives a conversation by moving its rollout into one flat folder, and restores it by moving it back
// and touching it: the rollout counts once wherever it lies, live, across a restart and through the stream.
TEST_F(CodexReplayE2e, ArchivedRolloutCountsOnceLiveAndAcrossARestart)
{
    const std::filesystem::path archive = home / ".codex/archived_sessions";
    const std::filesystem::path archived = archive / rollout(parent_id).filename();
    test::write_file(rollout(parent_id), header(parent_id, "") + token_count("2026-03-01T10:01:00Z", 100, 100));
    start();
    EXPECT_EQ(wait_inputs(1), (std::vector<int>{100}));
    test::RawConnection stream(port);
    ASSERT_TRUE(stream.send(test::make_request("GET", "/api/stream", port)));
    ASSERT_NE(stream.read(": keepalive\n\n", 5s).find(": keepalive"), std::string::npos);

    // The first archiving makes the folder.
    std::filesystem::create_directories(archive);
    std::filesystem::rename(rollout(parent_id), archived);
    std::ofstream(archived, std::ios::app) << token_count("2026-03-01T10:02:00Z", 250, 150);
    EXPECT_EQ(wait_inputs(2), (std::vector<int>{100, 150}));
    std::filesystem::rename(archived, rollout(parent_id));
    std::filesystem::last_write_time(rollout(parent_id), std::filesystem::file_time_type::clock::now());
    std::ofstream(rollout(parent_id), std::ios::app) << token_count("2026-03-01T10:03:00Z", 270, 20);
    EXPECT_EQ(wait_inputs(3), (std::vector<int>{100, 150, 20}));
    std::this_thread::sleep_for(1500ms); // another pass: nothing more
    EXPECT_EQ(wait_inputs(3), (std::vector<int>{100, 150, 20}));
    EXPECT_EQ(streamed_inputs(stream.read({}, 500ms)), (std::vector<int>{150, 20}));
    server->stop();

    // Archived again while the server was down, beside another rollout archived then: only the new one counts.
    std::filesystem::rename(rollout(parent_id), archived);
    test::write_file(archive / rollout(sibling_id).filename(),
                     header(sibling_id, "") + token_count("2026-03-01T09:00:00Z", 5, 5));
    start();
    EXPECT_EQ(wait_inputs(4), (std::vector<int>{5, 100, 150, 20}));
    std::ofstream(archive / rollout(sibling_id).filename(), std::ios::app)
        << token_count("2026-03-01T09:05:00Z", 12, 7);
    EXPECT_EQ(wait_inputs(5), (std::vector<int>{5, 7, 100, 150, 20}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(wait_inputs(5).size(), 5u);

    // A rescan reads both archived rollouts again from their start: nothing more, and a later turn once.
    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    std::ofstream(archived, std::ios::app) << token_count("2026-03-01T10:04:00Z", 300, 30);
    EXPECT_EQ(wait_inputs(6), (std::vector<int>{5, 7, 100, 150, 20, 30}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(wait_inputs(6).size(), 6u);
}

} // namespace
} // namespace veloxa
