// Qwen Code's and iFlow CLI's usage as their releases write it: Qwen's session lines with either provider's
// usage, the copies it writes beside them, its session documents; iFlow's Claude-style lines.
#include "parsers/qwen_parser.hpp"

#include "env_guard.hpp"
#include "ingest/agents.hpp"
#include "qwen_iflow_fixtures.hpp"
#include "record_print.hpp"

#include <gtest/gtest.h>

using namespace veloxa;
using model::AgentId;
using model::UsageRecord;
using nlohmann::json;

namespace {

// Passed to every parse as the file's modification time: an iFlow line with no timestamp takes 777
// as its time, while a Qwen line with no timestamp gives no record at all.
constexpr std::int64_t mtime = 777;
// The +08:00 timestamp in the project-folder case names this same instant, so that case expects
// the offset to be applied, not dropped.
constexpr std::int64_t t_ms = 1763626530123; // 2025-11-20T08:15:30.123Z

// Aggregate-initialises the record in member order, so each case lists agent, model, time in
// milliseconds, input, output, cached, session and project.
UsageRecord rec(AgentId a, std::string m, std::int64_t t, std::int64_t i, std::int64_t o, std::int64_t c,
                std::string s, std::string p)
{
    return {a, std::move(m), t, i, o, c, std::move(s), std::move(p)};
}

// `what` labels each failed expectation; an empty `expected` means the line must yield no record.
struct Case {
    const char* what;
    std::string path;
    std::string line;
    std::optional<UsageRecord> expected;
};

// The record of the whole line, and of the members the reader keeps of it.
void check(AgentId agent, const Case& c)
{
    // One map serves both parses, so the trimmed parse runs after the full one has stored whatever
    // it carries, and both must still agree.
    model::CarriedMetaMap meta;
    EXPECT_EQ(ingest::parse_usage_line(agent, json::parse(c.line), c.path, meta, mtime, {}), c.expected) << c.what;
    // Keeps only the members that `line_members` names for the agent, so a member the parser reads
    // but the reader drops shows up as a mismatch here.
    const auto kept = parsers::parse_json_line(c.line, ingest::line_members(agent));
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(ingest::parse_usage_line(agent, *kept, c.path, meta, mtime, {}), c.expected) << c.what;
}

// Only the last twelve characters of this id, 3f7a1c2b9e01, appear as the records' session.
const std::string sid = "6c3a5a55-0d5e-4d0e-9a52-3f7a1c2b9e01";
const std::string at = "2025-11-20T08:15:30.123Z";

// With HOME set to /home/bob, this working directory is expected as project ~/app.
std::string assistant(const std::string& usage, const std::string& extra = "")
{
    return test::qwen_record("assistant", "9b1f", sid, at, "/home/bob/app", usage, extra);
}

TEST(QwenSessionLines, ProviderKindsCopiesAndPlaces)
{
    test::EnvGuard home("HOME", "/home/bob");
    const std::string chat = "/home/bob/.qwen/projects/-home-bob-app/chats/" + sid + ".jsonl";
    // The subagent's file expects the same session as the chat file.
    const std::string agent = "/home/bob/.qwen/projects/-home-bob-app/subagents/" + sid + "/agent-x1.jsonl";
    const std::string session = "3f7a1c2b9e01";
    // OpenAI-style: the total is prompt plus candidates, so output stays 300 with the 50 thoughts
    // inside it. Gemini: the total also adds thoughts, so output is 200 + 100 = 300. Copies,
    // branched records, user records, all-zero usage and timeless lines give nothing. Without a
    // working directory, the file stem s1 is the session, the folder name cut to 16 characters is
    // the project, and the model falls back to qwen.
    const Case cases[] = {
        {"OpenAI-style: the candidates hold the thoughts", chat, assistant(test::openai_usage(1200, 300, 50, 800)),
         rec(AgentId::qwen, "qwen3-coder-plus", t_ms, 1200, 300, 800, session, "~/app")},
        {"Gemini: the thoughts are output beside the candidates", chat,
         assistant(test::gemini_usage(1000, 200, 100, 0)),
         rec(AgentId::qwen, "qwen3-coder-plus", t_ms, 1000, 300, 0, session, "~/app")},
        {"no total: the candidates alone", chat,
         assistant(R"({"promptTokenCount":10,"candidatesTokenCount":4,"thoughtsTokenCount":3})"),
         rec(AgentId::qwen, "qwen3-coder-plus", t_ms, 10, 4, 0, session, "~/app")},
        {"a subagent's own file", agent, assistant(test::openai_usage(1200, 300, 50, 800), R"("isSidechain":true,)"),
         rec(AgentId::qwen, "qwen3-coder-plus", t_ms, 1200, 300, 800, session, "~/app")},
        {"telemetry copy", chat, test::qwen_telemetry(sid, at, "/home/bob/app", 1200, 300), std::nullopt},
        {"telemetry copy of a subagent's request", chat,
         test::qwen_telemetry(sid, at, "/home/bob/app", 1200, 300, "reviewer"), std::nullopt},
        {"branched copy", chat,
         assistant(test::openai_usage(1200, 300, 50, 800), R"("forkedFrom":{"sessionId":"0000","uuid":"9b1f"},)"),
         std::nullopt},
        {"a user record", chat, test::qwen_record("user", "1", sid, at, "/home/bob/app", test::openai_usage(1, 1, 0, 0)),
         std::nullopt},
        {"all zero", chat, assistant(test::openai_usage(0, 0, 0, 0)), std::nullopt},
        {"no time", chat, R"({"type":"assistant","sessionId":"s","usageMetadata":{"promptTokenCount":5}})",
         std::nullopt},
        {"no working directory: the project folder", "/q/projects/-Users-a-some-long-project/chats/archive/s1.jsonl",
         R"({"type":"assistant","timestamp":"2025-11-20T16:15:30.123+08:00","usageMetadata":{"promptTokenCount":5}})",
         rec(AgentId::qwen, "qwen", t_ms, 5, 0, 0, "s1", "-Users-a-some-lo")},
    };
    for (const Case& c : cases)
        check(AgentId::qwen, c);
}

TEST(QwenSessionLines, OlderLinesKeyedAfterTheDateOfTheirFileName)
{
    // The numeric timestamp 1 comes out as time 1000, so these older lines count their time in
    // seconds.
    const std::string line = R"({"type":"gemini","timestamp":1,"tokens":{"input":3,"output":1}})";
    // The project is the folder under tmp. A dated name gives the part after its minutes,
    // ab12cd34. Otherwise the first eight characters after "session-" are kept: 01234567, or
    // 2025-07- for a date without minutes.
    const Case cases[] = {
        {"dated name", "/q/tmp/abc/chats/session-2025-07-01T10-30-ab12cd34.jsonl", line,
         rec(AgentId::qwen, "qwen", 1000, 3, 1, 0, "ab12cd34", "abc")},
        {"undated name", "/q/tmp/abc/chats/session-0123456789abcdef.jsonl", line,
         rec(AgentId::qwen, "qwen", 1000, 3, 1, 0, "01234567", "abc")},
        {"a date without its minutes", "/q/tmp/abc/chats/session-2025-07-01.jsonl", line,
         rec(AgentId::qwen, "qwen", 1000, 3, 1, 0, "2025-07-", "abc")},
    };
    for (const Case& c : cases)
        check(AgentId::qwen, c);
}

TEST(QwenDocuments, EveryUsageMessageWithItsId)
{
    const std::string path = "/h/.qwen/tmp/9f86d081884c7d659a2feaa0c55ad015/chats/session-2025-06-01T10-00-e7d1a2b3.json";
    // m3 keeps the default type with all counts zero, so only m2 is expected to yield a record.
    std::vector<test::DocumentTurn> turns = {
        {.id = "m1", .time = "2025-06-01T10:00:00.000Z", .type = "user"},
        {.id = "m2", .time = "2025-06-01T10:00:05.250Z", .input = 900, .output = 120, .cached = 600},
        {.id = "m3", .time = "2025-06-01T10:00:07.000Z"}, // a turn without usage
    };
    const auto three = parsers::parse_qwen_document(test::qwen_document(turns), path);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 1u);
    EXPECT_EQ((*three)[0].id, "m2");
    // The time is m2's timestamp in milliseconds. The session is the file name's last part, and
    // the project is the hash folder cut to 16 characters.
    const UsageRecord m2 = rec(AgentId::qwen, "qwen3-coder", 1748772005250, 900, 120, 600, "e7d1a2b3", "9f86d081884c7d65");
    EXPECT_EQ((*three)[0].record, m2);

    // Rewritten with one more message: m2's record again, and m4's.
    turns.push_back({.id = "m4", .time = "2025-06-01T10:01:00.000Z", .input = 950, .output = 40});
    // The parser returns every usage message each time, with its id, so a repeat of m2 can be told
    // apart only by that id.
    const std::string four_text = test::qwen_document(turns);
    const auto four = parsers::parse_qwen_document(four_text, path);
    ASSERT_TRUE(four);
    ASSERT_EQ(four->size(), 2u);
    EXPECT_EQ((*four)[0].record, m2);
    EXPECT_EQ((*four)[1].id, "m4");
    EXPECT_EQ((*four)[1].record,
              rec(AgentId::qwen, "qwen3-coder", 1748772060000, 950, 40, 0, "e7d1a2b3", "9f86d081884c7d65"));

    // What is not one such document gives nothing, nor does one cut off while it was written.
    for (const std::string& text : {std::string("[]"), std::string(R"({"messages":{}})"), four_text.substr(0, 300),
                                    std::string()})
        EXPECT_FALSE(parsers::parse_qwen_document(text, path)) << text;
    // A well-formed empty message list is an engaged result with no entries, unlike malformed,
    // cut-off or empty text, which gives none.
    EXPECT_EQ(parsers::parse_qwen_document(R"({"messages":[]})", path)->size(), 0u);
}

TEST(IflowLines, ClaudeStyleLinesAndInteractiveZeros)
{
    test::EnvGuard home("HOME", "/Users/a");
    // The session is expected as the id's last twelve characters, 0a1b2c3d4e5f; a line in the
    // older shape takes the first eight after "session-", 3f0c9a1e.
    const std::string sid_iflow = "session-3f0c9a1e-1b2c-4d5e-8f90-0a1b2c3d4e5f";
    const std::string file = "/Users/a/.iflow/projects/-Users-a-app-with-long-name/" + sid_iflow + ".jsonl";
    // Zero counts give nothing. A missing time falls back to mtime, and a missing directory to the
    // folder cut to 16 characters. A `tokens` member outranks message.usage, giving 3 rather than
    // 9 with model iflow.
    const Case cases[] = {
        {"a response", file, test::iflow_line(sid_iflow, at, "/Users/a/app", 900, 120),
         rec(AgentId::iflow, "glm-4.5", t_ms, 900, 120, 0, "0a1b2c3d4e5f", "~/app")},
        {"an interactive turn", file, test::iflow_line(sid_iflow, at, "/Users/a/app", 0, 0), std::nullopt},
        {"no time, no working directory", file,
         R"({"type":"assistant","message":{"model":"glm-4.5","usage":{"input_tokens":7,"output_tokens":1}}})",
         rec(AgentId::iflow, "glm-4.5", mtime, 7, 1, 0, "0a1b2c3d4e5f", "-Users-a-app-wit")},
        {"a user line", file, R"({"type":"user","timestamp":"2025-11-20T08:15:30.123Z","message":{"usage":{"input_tokens":5}}})",
         std::nullopt},
        {"an older line keeps its rule", file, R"({"tokens":{"input":3},"message":{"usage":{"input_tokens":9}}})",
         rec(AgentId::iflow, "iflow", mtime, 3, 0, 0, "3f0c9a1e", "-Users-a-app-wit")},
    };
    for (const Case& c : cases)
        check(AgentId::iflow, c);
}

// iFlow writes the working directory on its user lines only: the session's first one is the project of every
// record of its file, of either shape; a file that names none keeps the folder rule.
TEST(IflowLines, ProjectIsTheSessionsFirstWorkingDirectory)
{
    test::EnvGuard home("HOME", "/Users/a");
    const std::string sid_iflow = "session-3f0c9a1e-1b2c-4d5e-8f90-0a1b2c3d4e5f";
    const std::string file = "/Users/a/.iflow/projects/-Users-a-app-with-long-name/" + sid_iflow + ".jsonl";
    const std::string other = "/Users/a/.iflow/projects/-Users-a-other/session-0000.jsonl";
    model::CarriedMetaMap meta;
    // Every call shares `meta`, so a working directory found on one line carries to the later
    // lines of its file.
    auto parse = [&](const std::string& path, const std::string& line) {
        return ingest::parse_usage_line(AgentId::iflow, json::parse(line), path, meta, mtime, {});
    };
    // No user line has named a directory yet, so the project falls back to the folder name.
    EXPECT_EQ(parse(file, test::iflow_line(sid_iflow, at, "", 5, 1)),
              rec(AgentId::iflow, "glm-4.5", t_ms, 5, 1, 0, "0a1b2c3d4e5f", "-Users-a-app-wit"))
        << "before the session names its directory";
    // An empty `cwd` names nothing, so the later line can still set the directory.
    EXPECT_EQ(parse(file, R"({"type":"user","cwd":""})"), std::nullopt);
    EXPECT_EQ(parse(file, test::iflow_user_line(sid_iflow, at, "/Users/a/app")), std::nullopt);
    // The session's first directory stays; this later one does not replace it.
    EXPECT_EQ(parse(file, test::iflow_user_line(sid_iflow, at, "/Users/a/app/sub")), std::nullopt);
    EXPECT_EQ(parse(file, test::iflow_line(sid_iflow, at, "", 900, 120)),
              rec(AgentId::iflow, "glm-4.5", t_ms, 900, 120, 0, "0a1b2c3d4e5f", "~/app"));
    // The line's own `cwd` is ignored in favour of the directory carried from the session's first
    // user line.
    EXPECT_EQ(parse(file, test::iflow_line(sid_iflow, at, "/elsewhere", 9, 1)),
              rec(AgentId::iflow, "glm-4.5", t_ms, 9, 1, 0, "0a1b2c3d4e5f", "~/app"));
    EXPECT_EQ(parse(file, R"({"tokens":{"input":3}})"), rec(AgentId::iflow, "iflow", mtime, 3, 0, 0, "3f0c9a1e", "~/app"));
    // This file never named a directory, so its project comes from its folder name.
    EXPECT_EQ(parse(other, R"({"tokens":{"input":3}})"), rec(AgentId::iflow, "iflow", mtime, 3, 0, 0, "0000", "-Users-a-other"));
    // Only the file whose user line named a directory left an entry.
    EXPECT_EQ(meta.size(), 1u);
}

} // namespace
