// The built-in assistants: where each keeps its transcripts and which lines are worth parsing. Patterns
// are rebuilt from the environment on every call, so a changed HOME or CODEX_HOME takes effect at once.
#include "ingest/agents.hpp"

#include "ingest/byte_search.hpp"
#include "model/env.hpp"

namespace veloxa::ingest {

namespace {

constexpr std::string_view usage_needle = "\"usage\"";
constexpr std::string_view tokens_needle = "\"tokens\"";

constexpr std::array<std::string_view, 1> usage_only = {usage_needle};
constexpr std::array<std::string_view, 1> tokens_only = {tokens_needle};
constexpr std::array<std::string_view, 5> codex_needles = {
    "\"token_count\"", "\"session_meta\"", "\"turn_context\"", "\"world_state\"", "\"thread_settings_applied\"",
};
constexpr std::array<std::string_view, 2> pi_needles = {usage_needle, "\"cwd\""};
// Kimi also writes whole lines of type "_usage", whose quoted type does not contain the quoted word.
constexpr std::array<std::string_view, 2> kimi_needles = {usage_needle, "\"_usage\""};

} // namespace

std::vector<SourceGlobs> builtin_source_globs()
{
    const std::string home = model::home_dir();
    const std::string codex = model::env_text("CODEX_HOME").value_or(home + "/.codex");
    const std::string claude = model::env_text("CLAUDE_CONFIG_DIR").value_or(home + "/.claude");

    std::vector<SourceGlobs> globs;
    globs.reserve(model::builtin_agent_count);
    globs.push_back({model::AgentId::workbuddy, {home + "/.workbuddy/projects/*/*.jsonl"}});
    globs.push_back({model::AgentId::codex, {codex + "/sessions/*/*/*/rollout-*.jsonl"}});
    globs.push_back({model::AgentId::claude_code,
                     {claude + "/projects/*/*.jsonl", claude + "/projects/*/*/*.jsonl",
                      claude + "/projects/*/*/*/*.jsonl"}});
    globs.push_back({model::AgentId::qwen, {home + "/.qwen/tmp/*/chats/session-*.jsonl"}});
    globs.push_back({model::AgentId::opencode, {}});
    globs.push_back({model::AgentId::pi, {home + "/.pi/agent/sessions/*/*.jsonl"}});
    globs.push_back({model::AgentId::kimi,
                     {home + "/.kimi/sessions/*/*/context.jsonl",
                      home + "/.kimi-code/sessions/*/*/agents/*/wire.jsonl"}});
    globs.push_back({model::AgentId::iflow, {home + "/.iflow/projects/*/*.jsonl"}});
    globs.push_back({model::AgentId::qoder, {home + "/.qoder/projects/*/*.jsonl",
        home + "/.qoder/logs/sessions/**/*.jsonl"}});
    globs.push_back({model::AgentId::antigravity, {home + "/.gemini/antigravity/conversations/*.db"}});
    return globs;
}

std::span<const std::string_view> prefilter_needles(model::AgentId agent)
{
    switch (agent) {
    case model::AgentId::workbuddy:
    case model::AgentId::claude_code:
    case model::AgentId::qoder:
    case model::AgentId::antigravity:
        return usage_only;
    case model::AgentId::codex:
        return codex_needles;
    case model::AgentId::qwen:
    case model::AgentId::iflow:
        return tokens_only;
    case model::AgentId::pi:
        return pi_needles;
    case model::AgentId::kimi:
        return kimi_needles;
    default:
        return {};
    }
}

bool passes_prefilter(model::AgentId agent, std::string_view line)
{
    const auto needles = prefilter_needles(agent);
    return needles.empty() || contains_any(line, needles);
}

} // namespace veloxa::ingest
