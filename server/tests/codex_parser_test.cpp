/*
 * Tests the parsing of Codex transcript lines into usage records, together with the metadata
 * carried per file key from line to line: model, project, the last running total and parent
 * threads. Each line goes down two paths. One is parse_codex_line on the whole JSON value. The
 * other keeps only the members named by codex_line_members, reads them with read_codex_line and
 * applies the result with apply_codex_line. Both paths must give the same record and leave the
 * same metadata map. Further cases check which token count events give records, how a repeated
 * running total is dropped, which ids name parent threads, the text of a token count's identity,
 * and the session taken from the file key.
 */
#include "parsers/codex_parser.hpp"

#include "env_guard.hpp"
#include "record_print.hpp"

#include <gtest/gtest.h>

using veloxa::model::AgentId;

using namespace veloxa;
using model::UsageRecord;
using nlohmann::json;

namespace {

// SessionKeyFromTheMapKey shows that the session parsed from this key equals `session`.
const std::string key = "1|rollout-2025-05-07T17-24-21-5973b6c0-94b8-487b-a530-2aeb6098ae0e.jsonl";
const std::string session = "2aeb6098ae0e";
// Equals the default timestamp of token_count in epoch milliseconds, as the records that codex()
// builds must match parsed ones.
constexpr std::int64_t t0 = 1735787045000;

// A token count event of one turn with the running total `total`.
std::string token_count(int input, int total, const char* timestamp = "\"2025-01-02T03:04:05Z\"")
{
    // Cached input is fixed at 1 and output at 2 to match codex(). The running total sits in
    // total_token_usage, which is what repeat detection compares.
    return std::string(R"({"timestamp":)") + timestamp + R"(,"type":"event_msg","payload":{"type":"token_count",
        "info":{"last_token_usage":{"input_tokens":)" + std::to_string(input) +
           R"(,"cached_input_tokens":1,"output_tokens":2},"total_token_usage":{"total_tokens":)" +
           std::to_string(total) + "}}}}";
}

// The record's figures run input, output, cached, as the 1200/50/1000 case shows, so output is 2
// and cached is 1 to match token_count.
UsageRecord codex(std::string model, std::int64_t input, std::string project)
{
    return {AgentId::codex, std::move(model), t0, input, 2, 1, session, std::move(project)};
}

// `expected` is empty for lines that only update metadata or are ignored.
struct Step {
    std::string line;
    std::optional<UsageRecord> expected;
};

// Each line as a whole value, and as the transcript reader reads it: only the members the parser reads, the
// line read on its own and then applied to the file's entry.
void run(const std::vector<Step>& steps, const std::string& file_key = key)
{
    // Each path has its own map, so the comparison at the end shows that both paths carry the same
    // metadata.
    model::CarriedMetaMap meta;
    model::CarriedMetaMap kept_meta;
    for (const Step& step : steps) {
        EXPECT_EQ(parsers::parse_codex_line(json::parse(step.line), file_key, meta), step.expected) << step.line;
        // Every step line must parse to the kept members, or the second path could not be checked
        // at all.
        const auto kept = parsers::parse_json_line(step.line, parsers::codex_line_members());
        ASSERT_TRUE(kept) << step.line;
        EXPECT_EQ(parsers::apply_codex_line(parsers::read_codex_line(*kept), file_key, kept_meta), step.expected)
            << step.line;
    }
    // The file's entry exists even when no line carried a header.
    EXPECT_TRUE(meta.contains(file_key));
    EXPECT_EQ(kept_meta, meta);
}

TEST(ParseCodexLine, MetadataFromHeadersContextsAndStateEvents)
{
    // HOME is set so that a cwd under /Users/bob shows as a project beginning with "~".
    test::EnvGuard home("HOME", "/Users/bob");
    // No header yet.
    run({{token_count(5, 5), codex("codex", 5, "codex")}});
    // Provider stands in for the model until a turn context names one; earlier records keep what they had.
    run({
        {R"({"type":"session_meta","payload":{"cwd":"file:///Users/bob/p","model_provider":"openai"}})", std::nullopt},
        {token_count(5, 5), codex("openai", 5, "~/p")},
        {R"({"type":"turn_context","payload":{"model":"gpt-x"}})", std::nullopt},
        {token_count(6, 11), codex("gpt-x", 6, "~/p")},
        {R"({"type":"turn_context","payload":{"model":"gpt-y"}})", std::nullopt},
        {token_count(7, 18), codex("gpt-y", 7, "~/p")},
    });
    // The first header wins; a header's top-level cwd serves when its payload has none.
    run({
        {R"({"type":"session_meta","cwd":"/Users/bob/a","payload":{"model":"m1"}})", std::nullopt},
        {R"({"payload":{"type":"session_meta","cwd":"/Users/bob/b","model":"m2","model_provider":"p"}})", std::nullopt},
        {token_count(5, 5), codex("m1", 5, "~/a")},
    });
    // State and settings events set the model only while none is known.
    run({
        {R"({"type":"world_state","payload":{"state":{"model":"w1"}}})", std::nullopt},
        {R"({"type":"world_state","payload":{"state":{"model":"w2"}}})", std::nullopt},
        {token_count(5, 5), codex("w1", 5, "codex")},
    });
    // The settings event names the model first, so the later state event cannot replace it.
    run({
        {R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_settings":{"model":"s1"}}})",
         std::nullopt},
        {R"({"type":"world_state","payload":{"state":{"model":"w2"}}})", std::nullopt},
        {token_count(5, 5), codex("s1", 5, "codex")},
    });
}

TEST(ParseCodexLine, TokenCountsThatGiveNoRecord)
{
    // These cases give no record: info is null, there is no last usage, the last usage is not an
    // object, the token count is not under payload, the timestamp is null, or the line is not an
    // object. The last case has no total and still gives a record.
    run({
        {R"({"timestamp":1,"payload":{"type":"token_count","info":null}})", std::nullopt},
        {R"({"timestamp":1,"payload":{"type":"token_count","info":{"total_token_usage":{}}}})", std::nullopt},
        {R"({"timestamp":1,"payload":{"type":"token_count","info":{"last_token_usage":5}}})", std::nullopt},
        {R"({"type":"token_count","timestamp":1,"info":{"last_token_usage":{}}})", std::nullopt},
        {token_count(5, 5, "null"), std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"timestamp":"2025-01-02T03:04:05Z","payload":{"type":"token_count","info":{"last_token_usage":
            {"input_tokens":1200,"cached_input_tokens":1000,"output_tokens":50}}}})",
         UsageRecord{AgentId::codex, "codex", t0, 1200, 50, 1000, session, "codex"}},
    });
}

TEST(ParseCodexLine, RepeatedRunningTotalIsNotCountedAgain)
{
    model::CarriedMetaMap meta;
    auto parse = [&](const std::string& line) { return parsers::parse_codex_line(json::parse(line), key, meta); };
    EXPECT_TRUE(parse(token_count(5, 10)));
    // The total is kept as the compact JSON text of total_token_usage.
    EXPECT_EQ(meta[key].last_total, R"({"total_tokens":10})");
    EXPECT_FALSE(parse(token_count(5, 10)));
    EXPECT_TRUE(parse(token_count(5, 15)));
    // After 15, the total 10 differs from the last total seen, so it counts again.
    EXPECT_TRUE(parse(token_count(5, 10))); // only the last total counts as seen
    // A total is remembered per file.
    EXPECT_TRUE(parsers::parse_codex_line(json::parse(token_count(5, 10)), "1|other.jsonl", meta));
    // Events without a total are never taken for repeats.
    const std::string no_total = R"({"timestamp":1,"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1}}}})";
    EXPECT_TRUE(parse(no_total));
    EXPECT_TRUE(parse(no_total));
}

TEST(ParseCodexLine, SessionHeadersNameTheParentThreads)
{
    // Both forked_from_id and a spawning parent_thread_id name a parent, and the same id found
    // twice is listed once. Empty, non-string and wrongly placed ids are ignored.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{R"({"type":"session_meta","payload":{"id":"c","forked_from_id":"p"}})"}, {"p"}},
        {{R"({"type":"session_meta","payload":{"id":"c","source":{"subagent":{"thread_spawn":{"parent_thread_id":"s"}}}}})"},
         {"s"}},
        {{R"({"type":"session_meta","payload":{"forked_from_id":"p","source":{"subagent":{"thread_spawn":{"parent_thread_id":"p"}}}}})"},
         {"p"}},
        // The parent's own header, embedded after the child's, names the grandparent.
        {{R"({"type":"session_meta","payload":{"id":"c","forked_from_id":"p"}})",
          R"({"type":"session_meta","payload":{"id":"p","forked_from_id":"g"}})"},
         {"p", "g"}},
        {{R"({"type":"session_meta","payload":{"id":"c","source":"cli"}})",
          R"({"type":"session_meta","payload":{"forked_from_id":"","source":{"subagent":"review"}}})",
          R"({"type":"session_meta","payload":{"forked_from_id":7}})",
          R"({"type":"event_msg","payload":{"type":"token_count","forked_from_id":"x"}})"},
         {}},
    };
    for (const auto& [lines, parents] : cases) {
        // A fresh map for each case keeps parents from one case out of the next.
        model::CarriedMetaMap meta;
        for (const std::string& line : lines)
            parsers::parse_codex_line(json::parse(line), key, meta);
        EXPECT_EQ(meta[key].parents, parents) << lines.front();
    }
}

TEST(ParseCodexLine, TokenCountIdentityIsItsTotalAndLastUsage)
{
    // The same from the whole line, from its kept members, and from the line read on its own.
    auto identity = [](const std::string& line) {
        // The identity must agree across the whole value, the kept members and the optional output
        // of read_codex_line.
        const json whole = json::parse(line);
        const auto kept = parsers::parse_json_line(line, parsers::codex_line_members());
        std::optional<std::string> found = parsers::token_count_identity(whole);
        EXPECT_TRUE(kept) << line;
        if (kept) {
            EXPECT_EQ(parsers::token_count_identity(*kept), found) << line;
            std::optional<std::string> read;
            parsers::read_codex_line(*kept, &read);
            EXPECT_EQ(read, found) << line;
        }
        return found;
    };
    const auto reference = identity(token_count(5, 10));
    ASSERT_TRUE(reference);
    // Another time, member order and spacing: the same event.
    EXPECT_EQ(identity(R"({"payload":{"info":{"total_token_usage":{"total_tokens":10},"last_token_usage":
        {"output_tokens":2,"input_tokens":5,"cached_input_tokens":1}},"type":"token_count"},"timestamp":9})"),
              reference);
    EXPECT_NE(identity(token_count(5, 11)), reference);
    EXPECT_NE(identity(token_count(6, 10)), reference);
    // There is no identity when either usage is missing or not an object, when info is null, when
    // the payload is not a token count, or when the line is not an object.
    for (const char* line : {
             R"({"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1}}}})",
             R"({"payload":{"type":"token_count","info":{"total_token_usage":null,"last_token_usage":{}}}})",
             R"({"payload":{"type":"token_count","info":{"total_token_usage":{},"last_token_usage":3}}})",
             R"({"payload":{"type":"token_count","info":null}})",
             R"({"payload":{"type":"agent_message","info":{"total_token_usage":{},"last_token_usage":{}}}})",
             R"([1])",
         })
        EXPECT_EQ(identity(line), std::nullopt) << line;
}

// Identities and running totals are kept across restarts (as hashes and texts): their bytes are those of the
// JSON library's compact form, whatever the usage holds.
TEST(ParseCodexLine, TokenCountIdentityIsTheCompactJsonOfBothUsages)
{
    for (const char* usage : {
             R"({})",
             R"({"input_tokens":0,"output_tokens":-7,"cached_input_tokens":18446744073709551615})",
             R"({"total_tokens":-9223372036854775808,"b":9223372036854775807,"a":1})",
             R"({"input_tokens":1.5,"output_tokens":2e3})",
             R"({"input_tokens":"12","nested":{"b":1,"a":[1,2]},"flag":true,"none":null})",
             R"({"quote\"d":1,"back\\slash":2,"tab\t":3,"\u0001":4,"\u00e9":5})",
             R"({"naïve":1,"日本":2})",
         }) {
        const json parsed = json::parse(usage);
        const std::string line = R"({"payload":{"type":"token_count","info":{"total_token_usage":)" +
                                 std::string(usage) + R"(,"last_token_usage":)" + usage + "}}}";
        // The compact dump does not escape non-ASCII, and the replace handler keeps dumping from
        // throwing on invalid UTF-8. The identity is the total's dump, a line feed, then the last
        // usage's dump; both dumps are the same here.
        const std::string dumped = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_EQ(parsers::token_count_identity(json::parse(line)), dumped + "\n" + dumped) << usage;
        model::CarriedMetaMap meta;
        parsers::parse_codex_line(json::parse(line), key, meta);
        EXPECT_EQ(meta[key].last_total, dumped) << usage;
    }
}

TEST(ParseCodexLine, SessionKeyFromTheMapKey)
{
    // The expected sessions for keys of other shapes: a key without "rollout-" gives an empty
    // session, "abc_def" gives "abc", a timestamp prefix is skipped, and a trailing dash gives an
    // empty session.
    const std::pair<std::string, std::string> cases[] = {
        {key, session},
        {"probe", ""},
        {"1|rollout-abc_def.jsonl", "abc"},
        {"1|rollout-2025-05-07T17-24.jsonl", "17-24"},
        {"1|rollout-2025-05-07T17-24-21|x", "17-24-21"},
        {"1|rollout-2025-05-07T17-24-21-.jsonl", ""},
    };
    for (const auto& [file_key, expected] : cases) {
        model::CarriedMetaMap meta;
        // Every key, even one with an empty session, still gives a record.
        const auto record = parsers::parse_codex_line(json::parse(token_count(1, 1)), file_key, meta);
        ASSERT_TRUE(record) << file_key;
        EXPECT_EQ(record->session, expected) << file_key;
    }
}

} // namespace
