/*
 * Tests of how one JSON transcript line becomes a usage record for each assistant through
 * ingest::parse_usage_line. The run helper checks each case three ways: against the whole parsed
 * value, against the value that keeps only the members ingest::line_members lists, and, for Claude
 * Code, against ClaudeCodeLineReader, which reads the raw text. Generated corpora, with damaged
 * lines, repeat these agreement checks at scale. Other tests cover the response keys that tell
 * repeated Claude Code and Qoder responses apart, and the per-file metadata in CarriedMetaMap that
 * Pi and Codex lines leave for later lines.
 */
#include "parsers/line_parsers.hpp"

#include "corpus_check.hpp"
#include "model/custom_sources.hpp"
#include "parsers/parse_helpers.hpp"
#include "env_guard.hpp"
#include "ingest/agents.hpp"
#include "record_print.hpp"
#include "test_support.hpp"
#include "line_id_corpus.hpp"
#include "transcript_corpus.hpp"

#include <gtest/gtest.h>

#include <fstream>

using veloxa::model::AgentId;

using namespace veloxa;
using model::UsageRecord;
using nlohmann::json;

namespace {

// Used as the record time when a line has no usable timestamp. For example, an iFlow line with
// only tokens gets 777, and so does a Kimi wire line whose "timestamp" is "bad" even though it has
// "ts".
constexpr std::int64_t mtime = 777;
// Timestamps in seconds are turned into milliseconds, so 1735787045 gives t0 and a timestamp of 1
// gives 1000.
constexpr std::int64_t t0 = 1735787045000; // 2025-01-02T03:04:05Z
// Records of files named after this id expect "bc0a1e3d7f3c", its last 12 characters, as the
// session. The Qoder transcript case expects its first 8 characters instead.
const std::string uuid = "0199a213-81c0-7800-8aa1-bc0a1e3d7f3c";

// The arguments go in record order: agent number, model, time, input, output, cache, session,
// project. Input already includes cache counts where the assistant adds them, as in Claude Code's
// 10 + 100 + 5 = 115.
UsageRecord rec(std::uint8_t a, std::string m, std::int64_t t, std::int64_t i, std::int64_t o, std::int64_t c,
                std::string s, std::string p)
{
    return {AgentId{a}, std::move(m), t, i, o, c, std::move(s), std::move(p)};
}

struct Case {
    AgentId agent;
    std::string path;
    std::string line;
    std::optional<UsageRecord> expected;
};

// Each pass starts with an empty CarriedMetaMap, so no case sees the state an earlier case left
// behind.
void run(const Case& c, const std::vector<model::CustomSource>& sources = {})
{
    model::CarriedMetaMap meta;
    const auto got = ingest::parse_usage_line(c.agent, json::parse(c.line), c.path, meta, mtime, sources);
    EXPECT_EQ(got, c.expected) << int(model::agent_number(c.agent)) << " " << c.path << "\n" << c.line;

    // Only the members the reader keeps of such a line give the same record.
    const auto kept = parsers::parse_json_line(c.line, ingest::line_members(c.agent));
    ASSERT_TRUE(kept) << c.line;
    model::CarriedMetaMap kept_meta;
    EXPECT_EQ(ingest::parse_usage_line(c.agent, *kept, c.path, kept_meta, mtime, sources), c.expected) << c.line;

    // The transcript reader reads Claude Code lines without building their value.
    if (c.agent == model::AgentId::claude_code) {
        parsers::ClaudeCodeLineReader reader;
        std::string key;
        EXPECT_EQ(reader.read(c.line, key), c.expected) << c.line;
    }
}

// The response key of a Claude Code line, from its whole value.
std::string response_key_of(const json& value)
{
    const json* id = value.contains("message") && value["message"].is_object() && value["message"].contains("id")
                         ? &value["message"]["id"]
                         : nullptr;
    if (id == nullptr || !id->is_string() || id->get<std::string>().empty())
        return {};
    std::string key = id->get<std::string>();
    const bool request = value.contains("requestId") && value["requestId"].is_string();
    // Only a JSON true marks a side line. The string "true" and the number 1 do not, as the last
    // two cases below show.
    if (value.contains("isSidechain") && value["isSidechain"] == true)
        key += '\0' + (request ? value["requestId"].get<std::string>() : "") + '\0' + "side";
    else if (request && !value["requestId"].get<std::string>().empty())
        key += '\0' + value["requestId"].get<std::string>();
    return key;
}

// A side line's key (a subagent's turn, or a side question's copy of the conversation) never equals a main
// line's: its request id (or none) is followed by the side mark; only a JSON true makes a line a side line.
TEST(ClaudeCodeLineReader, side_lines_have_keys_of_their_own)
{
    using namespace std::string_literals;
    auto line = [](const std::string& extra) {
        return R"({"type":"assistant",)" + extra + R"("sessionId":"s1","timestamp":"2026-03-01T12:00:00Z",)"
               R"("message":{"id":"msg_1","usage":{"input_tokens":1,"output_tokens":2}}})";
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {line(R"("requestId":"req_1",)"), "msg_1\0req_1"s},
        {line(R"("isSidechain":false,"requestId":"req_1",)"), "msg_1\0req_1"s},
        {line(R"("isSidechain":true,"requestId":"req_1",)"), "msg_1\0req_1\0side"s},
        {line(R"("requestId":"req_1","isSidechain":true,)"), "msg_1\0req_1\0side"s},
        {line(R"("isSidechain":true,)"), "msg_1\0\0side"s},
        {line(R"("isSidechain":"true","requestId":"req_1",)"), "msg_1\0req_1"s},
        {line(R"("isSidechain":1,)"), "msg_1"s},
    };
    parsers::ClaudeCodeLineReader reader;
    for (const auto& [text, expected] : cases) {
        std::string key;
        ASSERT_TRUE(reader.read(text, key)) << text;
        EXPECT_EQ(key, expected) << text;
        EXPECT_EQ(key, response_key_of(json::parse(text))) << text;
        // is_side_key must find the trailing side mark, and message_id_of_key must give back the
        // text before the first NUL in every shape.
        EXPECT_EQ(parsers::is_side_key(key), expected.ends_with("\0side"s)) << text;
        EXPECT_EQ(parsers::message_id_of_key(key), "msg_1");
    }
}

// HOME is set so that working directories under it are shown as "~/src/app". The project is the
// text after "WorkBuddy-" in the folder name, or the whole name when the folder starts with "-".
// In the first case the cache is 3 + 4 from the object entries of the details array, plus 5 from
// cache_read_input_tokens: 12. The bare 5 and the string "9" are skipped.
TEST(ParseUsageLine, WorkBuddy)
{
    test::EnvGuard home("HOME", "/Users/bob");
    const std::string dir = "/Users/bob/.workbuddy/projects/Users-bob-WorkBuddy-myproj/";
    const std::string file = dir + uuid + ".jsonl";
    const Case cases[] = {
        {AgentId{0}, file,
         R"({"timestamp":"2025-01-02T03:04:05Z","providerData":{"model":"glm","usage":{"inputTokens":10,"outputTokens":3,
             "inputTokensDetails":[{"cached_tokens":3},{"cached_tokens":4},5,{"cached_tokens":"9"}],"cache_read_input_tokens":5}}})",
         rec(0, "glm", t0, 10, 3, 12, "bc0a1e3d7f3c", "myproj")},
        // An object of details means the count object's own cached_tokens.
        {AgentId{0}, file,
         R"({"timestamp":1735787045,"cwd":"file:///Users/bob/src/app","message":{"model":"m2","usage":{"input_tokens":8,
             "output_tokens":1,"inputTokensDetails":{"cached_tokens":3},"cache_read_input_tokens":5}}})",
         rec(0, "m2", t0, 8, 1, 5, "bc0a1e3d7f3c", "~/src/app")},
        {AgentId{0}, file,
         R"({"timestamp":1735787045,"message":{"usage":{"cached_tokens":2,"inputTokensDetails":{}}}})",
         rec(0, "unknown", t0, 0, 0, 2, "bc0a1e3d7f3c", "myproj")},
        // A usage that is not an object does not fall back to message.usage.
        {AgentId{0}, file, R"({"timestamp":1,"providerData":{"usage":5},"message":{"usage":{"input_tokens":1}}})",
            std::nullopt},
        {AgentId{0}, file, R"({"timestamp":1,"providerData":null,"cwd":"","message":{"usage":{}}})",
         rec(0, "unknown", 1000, 0, 0, 0, "bc0a1e3d7f3c", "myproj")},
        {AgentId{0}, file, R"({"providerData":{"usage":{"inputTokens":1}}})", std::nullopt},
        {AgentId{0}, file, R"({"timestamp":1,"providerData":{"usage":{}},"message":{"usage":null}})",
         rec(0, "unknown", 1000, 0, 0, 0, "bc0a1e3d7f3c", "myproj")},
        {AgentId{0}, "/home/bob/.workbuddy/projects/home-bob-WorkBuddy-proj/s.jsonl",
         R"({"timestamp":1,"message":{"usage":{"input_tokens":1}}})", rec(0, "unknown", 1000, 1, 0, 0, "s", "proj")},
        {AgentId{0}, "/p/Users-bob-WorkBuddy-/s.jsonl", R"({"timestamp":1,"message":{"usage":{"input_tokens":1}}})",
         rec(0, "unknown", 1000, 1, 0, 0, "s", "")},
        {AgentId{0}, "/p/-Users-bob-WorkBuddy-x/s.jsonl", R"({"timestamp":1,"message":{"usage":{"input_tokens":1}}})",
         rec(0, "unknown", 1000, 1, 0, 0, "s", "-Users-bob-WorkBuddy-x")},
        {AgentId{0}, "s.jsonl", R"({"timestamp":1,"message":{"usage":{"input_tokens":1}}})", std::nullopt},
        {AgentId{0}, file, R"([1])", std::nullopt},
        // A subagent's file is of the session whose folder holds it, and of that session's project, in the
        // folder of either release.
        {AgentId{0}, dir + uuid + "/subagents/agent-a7f3e21.jsonl",
         R"({"timestamp":"2025-01-02T03:04:05Z","message":{"model":"glm","usage":{"input_tokens":4,"output_tokens":2}}})",
         rec(0, "glm", t0, 4, 2, 0, "bc0a1e3d7f3c", "myproj")},
        {AgentId{0}, "/Users/bob/.workbuddy-ai/projects/Users-bob-WorkBuddy-myproj/" + uuid + "/subagents/agent-1.jsonl",
         R"({"timestamp":1,"cwd":"/Users/bob/src/app","message":{"usage":{"input_tokens":1}}})",
         rec(0, "unknown", 1000, 1, 0, 0, "bc0a1e3d7f3c", "~/src/app")},
        {AgentId{0}, dir + "subagents/notes.jsonl", R"({"timestamp":1,"message":{"usage":{"input_tokens":1}}})",
         rec(0, "unknown", 1000, 1, 0, 0, "notes", "subagents")},
        {AgentId{0}, "/subagents/agent-1.jsonl", R"({"timestamp":1,"message":{"usage":{"input_tokens":1}}})",
         std::nullopt},
    };
    // The WorkBuddy cases use no custom sources.
    for (const Case& c : cases)
        run(c);
}

// Claude Code needs an ISO text timestamp, so numeric or unreadable times are refused. A usage of
// all zeros gives no record. A fractional 12.7 counts as 12, and a string output counts as 0. With
// no sessionId or cwd, the expected session is "cc" and the project is empty.
TEST(ParseUsageLine, ClaudeCode)
{
    const std::string file = "/Users/bob/.claude/projects/-Users-bob-x/" + uuid + ".jsonl";
    const Case cases[] = {
        {AgentId{2}, file,
         R"({"timestamp":"2025-01-02T03:04:05.000Z","sessionId":")" + uuid + R"(","cwd":"/Users/bob/x",
             "message":{"model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":100,
             "cache_creation_input_tokens":5,"output_tokens":7}}})",
         rec(2, "claude-x", t0, 115, 7, 100, "bc0a1e3d7f3c", "/Users/bob/x")},
        {AgentId{2}, file, R"({"timestamp":1735787045,"message":{"usage":{"input_tokens":1}}})", std::nullopt},
        {AgentId{2}, file, R"({"timestamp":"2025-01-02T03:04:05Z","usage":{"input_tokens":1}})", std::nullopt},
        {AgentId{2}, file, R"({"timestamp":"2025-01-02T03:04:05Z","message":null})", std::nullopt},
        {AgentId{2}, file, R"({"timestamp":"2025-01-02T03:04:05Z","message":{"usage":[1]}})", std::nullopt},
        {AgentId{2}, file,
            R"({"timestamp":"2025-01-02T03:04:05Z","message":{"usage":{"input_tokens":0,"output_tokens":0}}})",
         std::nullopt},
        {AgentId{2}, file,
            R"({"timestamp":"2025-01-02T03:04:05Z","message":{"usage":{"input_tokens":12.7,"output_tokens":"12"}}})",
         rec(2, "unknown", t0, 12, 0, 0, "cc", "")},
        {AgentId{2}, file, R"({"timestamp":"nope","message":{"usage":{"input_tokens":1}}})", std::nullopt},
    };
    for (const Case& c : cases)
        run(c);
}

// Every Claude Code line of a generated corpus, damaged lines included: the members the reader keeps give the
// record of the whole line, and the same message and request ids (the reader's response key).
TEST(ParseUsageLine, ClaudeCodeLinesGiveTheirRecordFromTheKeptMembers)
{
    // Arguments 4 and 11 go straight to write_transcript_corpus, which writes the files under
    // ".claude" in this home.
    test::TempDir home;
    corpus::write_transcript_corpus(home.path(), 4, 11);
    test::damage_corpus_lines(home.path());
    std::size_t records = 0;
    std::size_t refused = 0;
    // A single reader and a single key string are kept for the whole loop. This checks that read
    // leaves nothing from one line that would change the next.
    parsers::ClaudeCodeLineReader direct;
    std::string key;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path() / ".claude")) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            const auto whole = parsers::parse_json_line(line);
            const auto kept = parsers::parse_json_line(line, ingest::line_members(model::AgentId::claude_code));
            // Whether a line parses at all must not depend on which members are kept.
            ASSERT_EQ(whole.has_value(), kept.has_value()) << line;
            if (!whole) {
                // A line that does not parse must also be refused by the reader, and the reader
                // must clear the key.
                EXPECT_EQ(direct.read(line, key), std::nullopt) << line;
                EXPECT_EQ(key, "");
                ++refused;
                continue;
            }
            model::CarriedMetaMap meta;
            const auto expected = ingest::parse_usage_line(model::AgentId::claude_code, *whole, entry.path(), meta,
                mtime, {});
            EXPECT_EQ(ingest::parse_usage_line(model::AgentId::claude_code, *kept, entry.path(), meta, mtime, {}),
                expected);
            // The kept value must carry the message id and the request id just as the whole value
            // does. A missing one compares as a null json.
            for (const char* pointer : {"/message/id", "/requestId"}) {
                const json::json_pointer at(pointer);
                EXPECT_EQ(kept->contains(at) ? kept->at(at) : json(), whole->contains(at) ? whole->at(at) : json());
            }
            // One reader for the whole corpus, as a reading thread uses it over many files.
            EXPECT_EQ(direct.read(line, key), expected) << line;
            // The reader sets a key only when the line gives a record.
            EXPECT_EQ(key, expected ? response_key_of(*whole) : std::string()) << line;
            records += expected.has_value();
        }
    }
    // These lower bounds make sure that the corpus and the damage step really produced both kinds
    // of line.
    EXPECT_GT(records, 400u);
    EXPECT_GT(refused, 10u);
}

// Every line of a generated Qwen, iFlow and Kimi corpus, damaged lines included and with a member given
// twice now and then: the members the reader keeps give the record of the whole line and the same line id.
void kept_members_give_the_whole_lines_record(corpus::LineIdShapes shapes)
{
    test::TempDir home;
    corpus::write_line_id_corpus(home.path(), 1, 5, shapes);
    test::damage_corpus_lines(home.path());
    const std::pair<const char*, AgentId> folders[] = {
        {".qwen", AgentId::qwen}, {".iflow", AgentId::iflow}, {".kimi", AgentId::kimi}, {".kimi-code", AgentId::kimi}};
    std::size_t records = 0;
    std::size_t with_id = 0;
    std::size_t counter = 0;
    for (const auto& [folder, agent] : folders) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path() / folder)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                if (++counter % 25 == 0 && line.starts_with("{"))
                    line.insert(1, counter % 50 == 0 ? R"("id":"given-first",)" : R"("tokens":{"input":1},"usage":{},)");
                const auto whole = parsers::parse_json_line(line);
                const auto kept = parsers::parse_json_line(line, ingest::line_members(agent));
                ASSERT_EQ(whole.has_value(), kept.has_value()) << line;
                if (!whole)
                    continue;
                model::CarriedMetaMap meta;
                const auto expected = ingest::parse_usage_line(agent, *whole, entry.path(), meta, mtime, {});
                EXPECT_EQ(ingest::parse_usage_line(agent, *kept, entry.path(), meta, mtime, {}), expected) << line;
                // string_member gives no pointer when the member is missing or not a string. Both
                // parses must agree on which of those cases holds.
                const std::string* id = parsers::string_member(*whole, "id");
                const std::string* kept_id = parsers::string_member(*kept, "id");
                ASSERT_EQ(id != nullptr, kept_id != nullptr) << line;
                if (id != nullptr) {
                    EXPECT_EQ(*kept_id, *id);
                }
                records += expected.has_value();
                with_id += expected.has_value() && id != nullptr;
            }
        }
    }
    EXPECT_GT(records, 400u);
    // Only the older shapes are held to a count of lines with ids, so today's shapes are checked
    // for agreement alone.
    if (shapes == corpus::LineIdShapes::older) {
        EXPECT_GT(with_id, 300u);
    }
}

TEST(ParseUsageLine, LineIdAssistantsGiveTheirRecordAndIdFromTheKeptMembers)
{
    kept_members_give_the_whole_lines_record(corpus::LineIdShapes::older);
}

TEST(ParseUsageLine, TodaysQwenKimiAndIflowLinesGiveTheirRecordFromTheKeptMembers)
{
    kept_members_give_the_whole_lines_record(corpus::LineIdShapes::today);
}

// The session is the first 8 characters after "session-", so "0123456789abcdef" gives "01234567".
// The project is the first 16 characters of the folder: the chats folder's parent for Qwen, the
// file's folder for iFlow. Qwen lines need a timestamp and the type "gemini". iFlow lines fall
// back to mtime. Lines carrying "$set" or "$rewindTo" give no record. For "/p/x.jsonl.jsonl" the
// expected session is "x".
TEST(ParseUsageLine, QwenAndIflow)
{
    const std::string grandparent(64, 'g');
    const std::string qwen = "/h/.qwen/tmp/" + grandparent + "/chats/session-0123456789abcdef.jsonl";
    const std::string iflow = "/h/.iflow/projects/-Users-bob-some-long-project/session-abcdef0123.jsonl";
    const std::string line = R"({"type":"gemini","model":"qwen3","timestamp":"2025-01-02T03:04:05Z",
                                 "tokens":{"input":5,"output":2,"cached":1}})";
    const Case cases[] = {
        {AgentId{3}, qwen, line, rec(3, "qwen3", t0, 5, 2, 1, "01234567", std::string(16, 'g'))},
        {AgentId{3}, qwen, R"({"type":"gemini","timestamp":1,"tokens":{"input":0,"output":0,"cached":9}})",
            std::nullopt},
        {AgentId{3}, qwen, R"({"type":"gemini","timestamp":1,"$set":null,"tokens":{"input":1}})", std::nullopt},
        {AgentId{3}, qwen, R"({"type":"gemini","tokens":{"input":1}})", std::nullopt},
        {AgentId{3}, qwen, R"({"type":"user","timestamp":1,"tokens":{"input":1}})", std::nullopt},
        {AgentId{3}, qwen, R"({"type":"gemini","timestamp":1,"tokens":[1]})", std::nullopt},
        {AgentId{3}, qwen, R"({"type":"gemini","timestamp":1,"tokens":{"output":1}})",
         rec(3, "qwen", 1000, 0, 1, 0, "01234567", std::string(16, 'g'))},
        {AgentId{7}, iflow, line, rec(7, "qwen3", t0, 5, 2, 1, "abcdef01", "-Users-bob-some-")},
        {AgentId{7}, iflow, R"({"tokens":{"input":3}})", rec(7, "iflow", mtime, 3, 0, 0, "abcdef01",
            "-Users-bob-some-")},
        {AgentId{7}, iflow, R"({"$rewindTo":"x","tokens":{"input":3}})", std::nullopt},
        {AgentId{7}, "/p/x.jsonl.jsonl", R"({"tokens":{"input":3}})", rec(7, "iflow", mtime, 3, 0, 0, "x", "p")},
    };
    for (const Case& c : cases)
        run(c);
}

// A context file's session is its folder, a uuid cut to its last 12 characters, and the folder
// above that is the project. A wire file's session and project are the folders above "agents". A
// "ts" of 5 gives 5000 ms. A plain path uses its two folders as session and project. A path with
// one folder, or a usage holding only a cache count, gives nothing.
TEST(ParseUsageLine, KimiSessionsAndUsageLines)
{
    const std::string context = "/h/.kimi/sessions/projA/" + uuid + "/context.jsonl";
    const std::string wire = "/h/.kimi-code/sessions/projB/sess1/agents/main/wire.jsonl";
    const Case cases[] = {
        {AgentId{6}, context, R"({"role":"assistant","usage":{"input_tokens":5,"output_tokens":2,"cached_tokens":1}})",
         rec(6, "kimi", mtime, 5, 2, 1, "bc0a1e3d7f3c", "projA")},
        {AgentId{6}, wire, R"({"type":"_usage","input":3,"output":1,"cache_read":9,"ts":5,"usage":null})",
         rec(6, "kimi", 5000, 3, 1, 9, "sess1", "projB")},
        {AgentId{6}, wire,
            R"({"message":{"model":"k2","usage":{"prompt_tokens":4,"completionTokens":2}},"timestamp":"bad","ts":5})",
         rec(6, "k2", mtime, 4, 2, 0, "sess1", "projB")},
        {AgentId{6}, "/h/x/y/z.jsonl", R"({"usage":{"input":1}})", rec(6, "kimi", mtime, 1, 0, 0, "y", "x")},
        {AgentId{6}, "/h/sessions/only.jsonl", R"({"usage":{"input":1}})", std::nullopt},
        {AgentId{6}, wire, R"({"usage":{"cached":1}})", std::nullopt},
        {AgentId{6}, wire, R"({"usage":5})", std::nullopt},
    };
    for (const Case& c : cases)
        run(c);
}

// The model and usage inside message win over the top-level ones. Input adds the cache reads and
// writes: 10 + 3 + 2 = 15, with 3 as the cache. A usage with only cache_read still counts 1 as
// input. Projects are cut to 16 characters. A session_id of "0123456789" gives "01234567", while
// "abc", a null sessionId or no id at all give "qd". In the transcript layout the uuid file name
// gives "0199a213".
TEST(ParseUsageLine, Qoder)
{
    const std::string file = "/h/.qoder/projects/a-very-long-project-dir/f.jsonl";
    const Case cases[] = {
        {AgentId{8}, file,
         R"({"sessionId":12345,"session_id":"abc","model":"top","usage":{"input":99},
             "message":{"model":"q1","usage":{"input_tokens":10,"cached_tokens":3,"cacheWrite":2,"completion_tokens":4}},
             "timestamp":"2025-01-02T03:04:05Z"})",
         rec(8, "q1", t0, 15, 4, 3, "qd", "a-very-long-proj")},
        {AgentId{8}, file, R"({"session_id":"0123456789","model":"top","usage":{"prompt_tokens":1}})",
         rec(8, "top", mtime, 1, 0, 0, "01234567", "a-very-long-proj")},
        {AgentId{8}, file, R"({"sessionId":null,"session_id":"abc","usage":{"input":1}})",
         rec(8, "qoder", mtime, 1, 0, 0, "qd", "a-very-long-proj")},
        {AgentId{8}, file, R"({"usage":{"cache_read":1}})", rec(8, "qoder", mtime, 1, 0, 1, "qd", "a-very-long-proj")},
        {AgentId{8}, file, R"({"usage":{}})", std::nullopt},
        // Some releases keep a session in `projects/<project>/transcript/`.
        {AgentId{8}, "/h/.qoder/projects/-Users-bob-my-app/transcript/" + uuid + ".jsonl",
         R"({"type":"assistant","sessionId":")" + uuid + R"(","requestId":"req_1","timestamp":"2025-01-02T03:04:05Z",
             "message":{"id":"msg_1","model":"qwen3-max","usage":{"input_tokens":10,"cache_read_input_tokens":4,
             "cache_creation_input_tokens":2,"output_tokens":3}}})",
         rec(8, "qwen3-max", t0, 16, 3, 4, "0199a213", "-Users-bob-my-ap")},
    };
    for (const Case& c : cases)
        run(c);
}

// A Qoder response is one message id and one request id, as a Claude Code response is; its key never equals
// one of Claude Code's.
TEST(QoderLines, ResponseKeys)
{
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {R"({"requestId":"req_1","message":{"id":"msg_1","usage":{}}})", "qoder/msg_1\0req_1"s},
        {R"({"message":{"id":"msg_1"}})", "qoder/msg_1"},
        {R"({"requestId":"","message":{"id":"msg_1"}})", "qoder/msg_1"},
        {R"({"requestId":7,"message":{"id":"msg_1"}})", "qoder/msg_1"},
        {R"({"requestId":"req_1","message":{"id":""}})", ""},
        {R"({"requestId":"req_1","message":{"id":5}})", ""},
        {R"({"requestId":"req_1","usage":{"input":1}})", ""},
        {R"([1])", ""},
    };
    for (const auto& [line, key] : cases)
        EXPECT_EQ(parsers::qoder_response_key(json::parse(line)), key) << line;
}

// OpenCode, Antigravity and agent numbers with no enabled custom source parse no lines. Custom
// agent i uses source i of the list. Index 0 is disabled, index 2 is past the end, and index 1
// gives a record that uses the source's name as both model and project, the file stem as session
// and mtime as the time.
TEST(ParseUsageLine, SourcesWithoutLineParserAndCustomDispatch)
{
    const std::string usage_line = R"({"usage":{"input_tokens":5,"output_tokens":1},"timestamp":1})";
    for (AgentId agent : {AgentId::opencode, AgentId::antigravity, model::first_custom_agent, AgentId{255}})
        run({agent, "/x/y.jsonl", usage_line, std::nullopt});

    model::CustomSource enabled{"a", "Mine", true, "/x/*.jsonl", "jsonl-usage", {}};
    model::CustomSource disabled = enabled;
    disabled.enabled = false;
    run({test::custom_agent(0), "/x/y.jsonl", usage_line, std::nullopt}, {disabled, enabled});
    const std::uint8_t second = model::agent_number(test::custom_agent(1));
    run({test::custom_agent(1), "/x/y.jsonl", usage_line, rec(second, "Mine", mtime, 5, 1, 0, "y", "Mine")},
        {disabled, enabled});
    run({test::custom_agent(2), "/x/y.jsonl", usage_line, std::nullopt}, {disabled, enabled});
}

// Meta is shared across these calls. It is keyed by the agent number and the file name, so "5|…"
// is expected. The session line gives no record but stores the cwd, and later records use it as
// "~/p". A second cwd in the same file does not replace the first. A user message and a usage
// holding only a zero cache read give no record. Input is 10 + 3 + 2 = 15.
TEST(ParseUsageLine, PiKeepsTheFirstWorkingDirectoryOfAFile)
{
    test::EnvGuard home("HOME", "/Users/bob");
    const std::filesystem::path file = "/Users/bob/.pi/agent/sessions/--p--/2025-01-02T03-04-05_" + uuid + ".jsonl";
    const std::string key = "5|2025-01-02T03-04-05_" + uuid + ".jsonl";
    model::CarriedMetaMap meta;
    auto parse = [&](const std::filesystem::path& path, const char* line) {
        return ingest::parse_usage_line(AgentId::pi, json::parse(line), path, meta, mtime, {});
    };
    const char* assistant = R"({"type":"message","timestamp":"2025-01-02T03:04:05Z","message":{"role":"assistant",
        "model":"sonnet","usage":{"input":10,"output":5,"cacheRead":3,"cache_write":2}}})";

    EXPECT_EQ(parse(file, R"({"type":"session","cwd":"/Users/bob/p"})"), std::nullopt);
    ASSERT_TRUE(meta.contains(key));
    EXPECT_EQ(meta[key].cwd, "/Users/bob/p");
    EXPECT_EQ(parse(file, assistant), rec(5, "sonnet", t0, 15, 5, 3, "bc0a1e3d7f3c", "~/p"));
    EXPECT_EQ(parse(file, R"({"cwd":"/other","type":"assistant","usage":{"input":1},"ts":"x"})"),
              rec(5, "pi", mtime, 1, 0, 0, "bc0a1e3d7f3c", "~/p"));
    EXPECT_EQ(meta[key].cwd, "/Users/bob/p");
    EXPECT_EQ(parse(file, R"({"message":{"role":"user"},"usage":{"input":1}})"), std::nullopt);
    EXPECT_EQ(parse(file, R"({"type":"assistant","usage":{"cacheRead":0}})"), std::nullopt);

    // A file read without a session line has no meta entry. Its session is the file stem, and its
    // project is the raw folder name.
    const std::filesystem::path other = "/Users/bob/.pi/agent/sessions/--q--/plain.jsonl";
    EXPECT_EQ(parse(other, assistant), rec(5, "sonnet", t0, 15, 5, 3, "plain", "--q--"));
    EXPECT_FALSE(meta.contains("5|plain.jsonl"));
}

TEST(ParseUsageLine, CodexLinesAreKeyedByTheRolloutFileName)
{
    // A session_meta line gives no record but stores the model under "1|" plus the rollout file
    // name, for later lines of that file.
    const json header = json::parse(R"({"type":"session_meta","payload":{"model":"gpt-5"}})");
    model::CarriedMetaMap meta;
    EXPECT_EQ(ingest::parse_usage_line(AgentId::codex, header, "/c/sessions/2025/01/02/rollout-a.jsonl", meta, mtime,
        {}),
              std::nullopt);
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta.begin()->first, "1|rollout-a.jsonl");
    EXPECT_EQ(meta.begin()->second.model, "gpt-5");
    // Without a file name the map is not touched.
    EXPECT_EQ(ingest::parse_usage_line(AgentId::codex, header, "/c/sessions/..", meta, mtime, {}), std::nullopt);
    EXPECT_EQ(ingest::parse_usage_line(AgentId::codex, header, "/", meta, mtime, {}), std::nullopt);
    EXPECT_EQ(meta.size(), 1u);
}

} // namespace
