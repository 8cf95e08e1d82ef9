// The real server over a Claude Code session whose side questions copied the conversation into subagent files
// (as releases before 2.1.101 did): each response counts once with the main transcript's figures, whether a
// copy is read before or after the main transcript's line, in live passes, across a restart, a rescan and a
// scan job, and the stream tells the same story as /api/data; the subagents' own turns count as ever.
#include "raw_http_client.hpp"
#include "server_home_test.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace veloxa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::texts_of;

const std::string session_id = "5b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
const std::string project = ".claude/projects/-w-app/";
const std::string main_file = project + session_id + ".jsonl";
const std::string first_side = project + session_id + "/subagents/agent-a1b2c3d.jsonl";
const std::string second_side = project + session_id + "/subagents/agent-e4f5a6b.jsonl";

struct Usage {
    int input = 0;
    int cache_write = 0;
    int cache_read = 0;
    int output = 0;
};

// An assistant line as Claude Code 2.1 writes it; a side line carries `isSidechain` true and its agent's id.
std::string response_line(bool side, const std::string& message_id, const std::string& request_id,
                          const std::string& time, Usage usage)
{
    return std::string(R"({"parentUuid":"7f0c1d2e-0000-4000-8000-00000000000a","isSidechain":)") +
           (side ? "true" : "false") + R"(,"userType":"external","cwd":"/w/app","sessionId":")" + session_id +
           R"(","version":"2.1.90","gitBranch":"main",)" + (side ? R"("agentId":"a1b2c3d",)" : "") +
           R"("message":{"id":")" + message_id +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"ok"}],)"
           R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" +
           std::to_string(usage.input) + R"(,"cache_creation_input_tokens":)" + std::to_string(usage.cache_write) +
           R"(,"cache_read_input_tokens":)" + std::to_string(usage.cache_read) + R"(,"output_tokens":)" +
           std::to_string(usage.output) + R"(,"service_tier":"standard"}},"requestId":")" + request_id +
           R"(","type":"assistant","uuid":"7f0c1d2e-0000-4000-8000-00000000000b","timestamp":")" + time + R"("})";
}

std::string user_line(bool side, const std::string& time)
{
    return std::string(R"({"parentUuid":null,"isSidechain":)") + (side ? "true" : "false") +
           R"(,"userType":"external","cwd":"/w/app","sessionId":")" + session_id +
           R"(","version":"2.1.90","type":"user","message":{"role":"user","content":"what does this do?"},)"
           R"("uuid":"7f0c1d2e-0000-4000-8000-00000000000c","timestamp":")" + time + R"("})";
}

// Responses of the session: C and A in the main transcript, each copied by side questions with other figures.
const Usage c_main{3, 1200, 48000, 40};
const Usage a_main{5, 300, 49000, 90};
const Usage c_copy{3, 0, 50000, 41};
const Usage a_copy{6, 0, 50000, 95};
constexpr const char* c_time = "2026-03-02T09:00:01.000Z";
constexpr const char* a_time = "2026-03-02T09:01:01.000Z";

// A record of /api/data as the server gives it for `usage` at `time`.
json expected_record(const char* time, Usage usage)
{
    std::tm parts{};
    strptime(time, "%Y-%m-%dT%H:%M:%S", &parts);
    const std::int64_t ms = static_cast<std::int64_t>(timegm(&parts)) * 1000 + std::stoi(std::string(time).substr(20, 3));
    return {{"a", 2},
            {"c", usage.cache_read},
            {"i", usage.input + usage.cache_read + usage.cache_write},
            {"m", "claude-sonnet-4-5-20250929"},
            {"o", usage.output},
            {"p", "/w/app"},
            {"s", "9e0f1a2b3c4d"},
            {"t", ms}};
}

// The records an event stream's changes leave of `snapshot`: each replaced record taken out, each new one added.
std::vector<std::string> streamed_onto(std::vector<std::string> snapshot, const std::string& wire)
{
    std::string_view rest(wire);
    rest.remove_prefix(std::min(rest.size(), rest.find("\r\n\r\n") + 4));
    const std::string body = test::dechunk(rest);
    for (std::size_t at = 0; (at = body.find("data: ", at)) != std::string::npos; at += 6) {
        const json event = json::parse(body.substr(at + 6, body.find("\n\n", at) - at - 6), nullptr, false);
        for (const json& record : event.value("replaced", json::array())) {
            const auto found = std::find(snapshot.begin(), snapshot.end(), record.dump());
            EXPECT_NE(found, snapshot.end()) << record.dump();
            if (found != snapshot.end())
                snapshot.erase(found);
        }
        for (const json& record : event.value("new", json::array()))
            snapshot.push_back(record.dump());
    }
    std::sort(snapshot.begin(), snapshot.end());
    return snapshot;
}

class ClaudeSideCopiesE2e : public test::ServerHomeTest {
protected:
    void append(const std::string& relative, const std::string& lines)
    {
        const fs::path file = home / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::app | std::ios::binary) << lines;
    }

    // Once /api/data holds exactly `expected` (or the limit passed): its records.
    std::vector<std::string> wait_records(const std::vector<json>& expected)
    {
        std::vector<std::string> wanted = texts_of(expected);
        std::vector<std::string> got;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            got = texts_of(test::get_json(port, "/api/data")["records"]);
            if (got == wanted)
                break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return got;
    }
};

TEST_F(ClaudeSideCopiesE2e, EachResponseCountsOnceWithTheMainTranscriptsFigures)
{
    // The main transcript holds C; a side question copied C and A (A's line was not in the main transcript yet
    // when the server first looked), then answered with its own turn Q, streamed as two lines.
    append(main_file, user_line(false, "2026-03-02T09:00:00.000Z") + "\n" +
                          response_line(false, "msg_01C", "req_011C1", c_time, c_main) + "\n");
    const Usage q_first{4, 0, 2000, 10};
    const Usage q{4, 0, 2000, 25};
    constexpr const char* q_time = "2026-03-02T09:02:00.000Z";
    append(first_side, user_line(true, "2026-03-02T09:01:59.000Z") + "\n" +
                           response_line(true, "msg_01C", "req_011C7", "2026-03-02T09:02:00.100Z", c_copy) + "\n" +
                           response_line(true, "msg_01A", "req_011C8", "2026-03-02T09:02:00.200Z", a_copy) + "\n" +
                           response_line(true, "msg_01Q", "req_011C9", q_time, q_first) + "\n" +
                           response_line(true, "msg_01Q", "req_011C9", q_time, q) + "\n");
    start();
    const json a_copied = expected_record("2026-03-02T09:02:00.200Z", a_copy);
    EXPECT_EQ(wait_records({expected_record(c_time, c_main), a_copied, expected_record(q_time, q)}),
              texts_of(json::array({expected_record(c_time, c_main), a_copied, expected_record(q_time, q)})))
        << "first pass";
    const std::vector<std::string> first_snapshot = texts_of(test::get_json(port, "/api/data")["records"]);
    test::RawConnection stream(port);
    ASSERT_TRUE(stream.send(test::make_request("GET", "/api/stream", port)));
    ASSERT_NE(stream.read(": keepalive\n\n", 5s).find(": keepalive"), std::string::npos);

    // A's line reaches the main transcript: its figures take the copy's place. Another side question copies
    // both again and answers with its own turn R.
    append(main_file, response_line(false, "msg_01A", "req_011C2", a_time, a_main) + "\n");
    const Usage r{7, 0, 3000, 12};
    constexpr const char* r_time = "2026-03-02T09:05:00.000Z";
    const std::vector<json> all{expected_record(c_time, c_main), expected_record(a_time, a_main),
                                expected_record(q_time, q), expected_record(r_time, r)};
    EXPECT_EQ(wait_records({all[0], all[1], all[2]}), texts_of(json::array({all[0], all[1], all[2]}))) << "live";
    append(second_side, response_line(true, "msg_01C", "req_011CA", "2026-03-02T09:04:59.100Z", c_copy) + "\n" +
                            response_line(true, "msg_01A", "req_011CB", "2026-03-02T09:04:59.200Z", a_copy) + "\n" +
                            response_line(true, "msg_01R", "req_011CC", r_time, r) + "\n");
    const std::vector<std::string> expected = texts_of(all);
    EXPECT_EQ(wait_records(all), expected) << "a second side question";
    std::this_thread::sleep_for(1500ms); // another pass: nothing more
    EXPECT_EQ(texts_of(test::get_json(port, "/api/data")["records"]), expected);
    EXPECT_EQ(streamed_onto(first_snapshot, stream.read({}, 500ms)), expected) << "the stream";
    server->stop();

    start();
    EXPECT_EQ(wait_records(all), expected) << "after a restart";
    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    std::this_thread::sleep_for(2s); // a pass or two over everything read again
    EXPECT_EQ(wait_records(all), expected) << "after a rescan";

    EXPECT_EQ(test::body_of(test::http_exchange(port, test::make_request("POST", "/api/scan/start", port))),
              R"({"ok":true,"started":true})");
    json status;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    do {
        std::this_thread::sleep_for(200ms);
        status = test::get_json(port, "/api/scan/status");
    } while (status.is_object() && status["running"] == true && std::chrono::steady_clock::now() < give_up);
    ASSERT_EQ(status["running"], false) << status.dump();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(wait_records(all), expected) << "after a scan job";
    server->stop();
    start();
    EXPECT_EQ(wait_records(all), expected) << "after a scan job and a restart";
}

} // namespace
} // namespace veloxa
