#include "ingest/agents.hpp"

#include "env_guard.hpp"

#include <gtest/gtest.h>

using namespace veloxa::ingest;
using namespace veloxa::model;
using veloxa::test::EnvGuard;

namespace {

std::vector<std::string> patterns_of(std::uint8_t agent)
{
    for (const auto& [id, patterns] : builtin_source_globs())
        if (id == agent)
            return patterns;
    ADD_FAILURE() << "no entry for " << int(agent);
    return {};
}

TEST(BuiltinSourceGlobs, TenEntriesInIdOrderFromHome)
{
    EnvGuard home("HOME", "/Users/u");
    EnvGuard codex("CODEX_HOME", std::nullopt);
    EnvGuard claude("CLAUDE_CONFIG_DIR", std::nullopt);
    const auto globs = builtin_source_globs();
    ASSERT_EQ(globs.size(), 10u);
    for (std::size_t i = 0; i < globs.size(); ++i)
        EXPECT_EQ(globs[i].first, i);
    const std::vector<std::vector<std::string>> expected = {
        {"/Users/u/.workbuddy/projects/*/*.jsonl"},
        {"/Users/u/.codex/sessions/*/*/*/rollout-*.jsonl"},
        {"/Users/u/.claude/projects/*/*.jsonl", "/Users/u/.claude/projects/*/*/*.jsonl",
         "/Users/u/.claude/projects/*/*/*/*.jsonl"},
        {"/Users/u/.qwen/tmp/*/chats/session-*.jsonl"},
        {},
        {"/Users/u/.pi/agent/sessions/*/*.jsonl"},
        {"/Users/u/.kimi/sessions/*/*/context.jsonl", "/Users/u/.kimi-code/sessions/*/*/agents/*/wire.jsonl"},
        {"/Users/u/.iflow/projects/*/*.jsonl"},
        {"/Users/u/.qoder/projects/*/*.jsonl", "/Users/u/.qoder/logs/sessions/**/*.jsonl"},
        {"/Users/u/.gemini/antigravity/conversations/*.db"},
    };
    for (std::size_t i = 0; i < globs.size(); ++i)
        EXPECT_EQ(globs[i].second, expected[i]) << builtin_agent_names[i];
    EXPECT_EQ(builtin_agent_names[2], "Claude Code");
    EXPECT_EQ(builtin_agent_names[9], "Antigravity");
}

TEST(BuiltinSourceGlobs, EnvironmentIsReadOnEveryCallAndCheckedForUtf8)
{
    struct Case {
        std::optional<std::string> home, codex_home, claude_dir;
        std::string codex_pattern, claude_first, workbuddy;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "/.codex/sessions/*/*/*/rollout-*.jsonl",
         "/.claude/projects/*/*.jsonl", "/.workbuddy/projects/*/*.jsonl"},
        {"/h\xFF", std::nullopt, std::nullopt, "/.codex/sessions/*/*/*/rollout-*.jsonl",
         "/.claude/projects/*/*.jsonl", "/.workbuddy/projects/*/*.jsonl"},
        {"/h", "", "", "/sessions/*/*/*/rollout-*.jsonl", "/projects/*/*.jsonl", "/h/.workbuddy/projects/*/*.jsonl"},
        {"/h", "~/cx/", "rel", "~/cx//sessions/*/*/*/rollout-*.jsonl", "rel/projects/*/*.jsonl",
         "/h/.workbuddy/projects/*/*.jsonl"},
        {"/h", "/c\xFF", "/d\xFF", "/h/.codex/sessions/*/*/*/rollout-*.jsonl", "/h/.claude/projects/*/*.jsonl",
         "/h/.workbuddy/projects/*/*.jsonl"},
    };
    for (const Case& c : cases) {
        EnvGuard home("HOME", c.home);
        EnvGuard codex("CODEX_HOME", c.codex_home);
        EnvGuard claude("CLAUDE_CONFIG_DIR", c.claude_dir);
        EXPECT_EQ(patterns_of(codex_id), std::vector<std::string>{c.codex_pattern});
        EXPECT_EQ(patterns_of(claude_code_id).at(0), c.claude_first);
        EXPECT_EQ(patterns_of(workbuddy_id), std::vector<std::string>{c.workbuddy});
    }
}

TEST(Prefilter, QuotedWordsAsRawBytes)
{
    struct Case {
        std::uint8_t agent;
        std::string line;
        bool passes;
    };
    const Case cases[] = {
        {workbuddy_id, R"({"usage":{}})", true},
        {workbuddy_id, R"({"usage_x":1})", false},
        {claude_code_id, R"({"text":"the \"usage\" word"})", false}, // escaped quotes are other bytes
        {claude_code_id, R"({"text":"\"usage\""})", false},
        {claude_code_id, R"(["usage"])", true},
        {codex_id, R"({"payload":{"type":"token_count"}})", true},
        {codex_id, R"({"type":"session_meta"})", true},
        {codex_id, R"({"type":"turn_context"})", true},
        {codex_id, R"({"type":"world_state"})", true},
        {codex_id, R"({"type":"thread_settings_applied"})", true},
        {codex_id, R"({"type":"response_item","usage":1})", false},
        {qwen_id, R"({"tokens":{}})", true},
        {qwen_id, R"({"token":{},"usage":1})", false},
        {iflow_id, R"({"tokens":{}})", true},
        {pi_id, R"({"cwd":"/x"})", true},
        {pi_id, R"({"usage":{}})", true},
        {pi_id, R"({"tokens":{}})", false},
        {kimi_id, R"({"type":"_usage","input_tokens":1})", true},
        {kimi_id, R"({"usage":{}})", true},
        {kimi_id, R"({"type":"user"})", false},
        {qoder_id, R"({"usage":{}})", true},
        {antigravity_id, R"({"usage":{}})", true},
        {opencode_id, "anything", true},
        {10, "anything", true},
        {255, "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(passes_prefilter(c.agent, c.line), c.passes) << int(c.agent) << " " << c.line;
}

} // namespace
