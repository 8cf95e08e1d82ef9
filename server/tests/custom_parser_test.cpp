/*
 * Tests parse_custom_line, which turns one parsed JSON line of a custom source into a UsageRecord
 * for the given agent, or nothing. It also tests first_string_member, which looks up text members
 * by name. With format custom, the source's fields name dotted member paths. Otherwise a finder
 * reads known members such as usage.input_tokens, created_at, conversation_id and cwd. A line with
 * no usable time takes the file time passed in, a missing model or project takes the source name,
 * and the session falls back to the file name's stem.
 */
#include "parsers/custom_parser.hpp"

#include "model/custom_sources.hpp"
#include "env_guard.hpp"
#include "record_print.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

using veloxa::model::AgentId;

using namespace veloxa;
using model::UsageRecord;
using nlohmann::json;

namespace {

// The file time given to every parse, so each record whose line yields no usable time carries 777.
constexpr std::int64_t mtime = 777;
// Equals the seconds value 1735787045 used in the lines times 1000, so the seconds number and the
// ISO text in the cases both give it.
constexpr std::int64_t t0 = 1735787045000; // 2025-01-02T03:04:05Z

model::CustomSource source(std::string format, std::map<std::string, std::string> fields = {})
{
    return {"src", "MySrc", true, "~/x/*.jsonl", std::move(format), std::move(fields)};
}

UsageRecord rec(std::int64_t t, std::int64_t i, std::int64_t o, std::int64_t c, std::string m, std::string s,
                std::string p)
{
    return {model::first_custom_agent, std::move(m), t, i, o, c, std::move(s), std::move(p)};
}

struct Case {
    model::CustomSource source;
    std::string path;
    std::string line;
    std::optional<UsageRecord> expected;
};

// HOME makes project paths under /Users/bob show as `~/...`. The long file stem is cut to its
// first 24 characters, and a conversation id gives its last 12. A text "10", an array index path
// or no fields give nothing, as do zero tokens. "Custom" is not the custom format, so the finder
// reads "in".
TEST(ParseCustomLine, ExactFieldsAndFinderFormats)
{
    test::EnvGuard home("HOME", "/Users/bob");
    const auto dotted = source("custom", {{"input", "usage.in"}, {"output", "usage.out"}});
    const auto timed = source("custom", {{"input", "usage.in"}, {"time", "meta.ts"}, {"model", "m"},
                                         {"session", "s"}, {"project", "dir"}, {"cached", ""}});
    const auto finder = source("jsonl-usage");
    const std::string file = "/d/my-very-long-export-file-name-2025.jsonl";
    const Case cases[] = {
        {dotted, file, R"({"usage":{"in":10,"out":2}})", rec(mtime, 10, 2, 0, "MySrc", "my-very-long-export-file", "MySrc")},
        {dotted, file, R"({"usage":{"in":"10","out":0}})", std::nullopt},
        {dotted, file, R"({"usage":{"list":[1]}})", std::nullopt},
        {source("custom"), file, R"({"usage":{"in":10}})", std::nullopt},
        {source("custom", {{"input", "usage.list.0"}}), file, R"({"usage":{"list":[5]}})", std::nullopt},
        {timed, "/d/f.jsonl", R"({"usage":{"in":3},"meta":{"ts":1735787045},"m":"x1","s":"ab-cd","dir":"/Users/bob/w"})",
         rec(t0, 3, 0, 0, "x1", "ab-cd", "~/w")},
        {timed, "/d/f.jsonl", R"({"usage":{"in":3},"meta":{"ts":"2025-01-02T03:04:05Z"},"m":5,"":7})",
         rec(t0, 3, 0, 7, "MySrc", "f", "MySrc")},
        {finder, "/d/f.jsonl", R"({"usage":{"input_tokens":5,"output_tokens":1},"created_at":"2025-01-02T03:04:05Z"})",
         rec(t0, 5, 1, 0, "MySrc", "f", "MySrc")},
        {finder, "/d/f.jsonl", R"({"usage":{"input_tokens":5},"message":{"model":"mm"},"meta":{"model_name":"nn"}})",
         rec(mtime, 5, 0, 0, "mm", "f", "MySrc")},
        {finder, "/d/f.jsonl", R"({"usage":{"input_tokens":5},"meta":{"model_name":"nn"}})",
         rec(mtime, 5, 0, 0, "nn", "f", "MySrc")},
        {finder, "/d/f.jsonl", R"({"usage":{"input_tokens":5},"timestamp":1735787045})",
         rec(mtime, 5, 0, 0, "MySrc", "f", "MySrc")},
        {finder, "/d/f.jsonl", R"({"usage":{"input_tokens":5},"timestamp":"later","ts":"2025-01-02T03:04:05Z"})",
         rec(mtime, 5, 0, 0, "MySrc", "f", "MySrc")},
        {finder, "/d/f.jsonl",
         R"({"usage":{"input_tokens":5},"conversation_id":"0199a213-81c0-7800-8aa1-bc0a1e3d7f3c","cwd":"/Users/bob/src/x"})",
         rec(mtime, 5, 0, 0, "MySrc", "bc0a1e3d7f3c", "~/src/x")},
        {source("Custom", {{"input", "n"}}), "/d/f.jsonl", R"({"n":4,"in":7})", rec(mtime, 7, 0, 0, "MySrc", "f", "MySrc")},
        {finder, "/d/f.jsonl", R"({"usage":{"input_tokens":0}})", std::nullopt},
        {finder, "/d/.hidden", R"({"in":1})", rec(mtime, 1, 0, 0, "MySrc", ".hidden", "MySrc")},
        {finder, "/", R"({"in":1})", rec(mtime, 1, 0, 0, "MySrc", "", "MySrc")},
    };
    // Each line is parsed first, so these cases cover only well-formed JSON.
    for (const Case& c : cases)
        EXPECT_EQ(parsers::parse_custom_line(model::first_custom_agent, json::parse(c.line), c.path, mtime, c.source),
            c.expected) << c.line;
}

// Levels are searched before names: the top-level "b" beats message's "a". A message that is not
// an object is skipped, and null is not text.
TEST(ParseCustomLine, StringMembersAreSearchedOnTheLineThenMessageThenMeta)
{
    const std::string_view names[] = {"a", "b"};
    struct MemberCase {
        const char* line;
        std::optional<std::string> found;
    };
    const MemberCase cases[] = {
        {R"({"b":"top","message":{"a":"msg"}})", "top"},
        {R"({"a":1,"message":{"b":"msg"},"meta":{"a":"meta"}})", "msg"},
        {R"({"message":"x","meta":{"b":"meta"}})", "meta"},
        {R"({"meta":{"a":null}})", std::nullopt},
        {R"(["a"])", std::nullopt},
    };
    for (const MemberCase& c : cases)
        EXPECT_EQ(parsers::first_string_member(json::parse(c.line), names), c.found) << c.line;
}

} // namespace
