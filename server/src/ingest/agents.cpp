// The built-in assistants, one row each: where each keeps its transcripts, which lines are worth parsing,
// which parser reads them and how its copies are told. Patterns are rebuilt from the environment on every
// call, so a changed HOME or CODEX_HOME takes effect at once; a base folder is literal text, and only the
// table's own suffixes hold wildcards.
#include "ingest/agents.hpp"

#include "ingest/byte_search.hpp"
#include "model/env.hpp"
#include "model/glob.hpp"
#include "model/utf8.hpp"
#include "parsers/codex_parser.hpp"
#include "parsers/custom_parser.hpp"
#include "parsers/iflow_parser.hpp"
#include "parsers/kimi_parser.hpp"
#include "parsers/qwen_parser.hpp"

#include <array>

namespace veloxa::ingest {

namespace {

using model::AgentId;
using Row = BuiltinAgent;

constexpr std::string_view usage_needle = "\"usage\"";
constexpr std::string_view tokens_needle = "\"tokens\"";

constexpr std::array<std::string_view, 1> usage_only = {usage_needle};
constexpr std::array<std::string_view, 5> codex_needles = {
    "\"token_count\"", "\"session_meta\"", "\"turn_context\"", "\"world_state\"", "\"thread_settings_applied\"",
};
// Qwen's current lines carry the provider's `usageMetadata`; iFlow's current lines are written as Claude
// Code's, with `message.usage`.
constexpr std::array<std::string_view, 2> qwen_needles = {tokens_needle, "\"usageMetadata\""};
constexpr std::array<std::string_view, 2> iflow_needles = {tokens_needle, usage_needle};
constexpr std::array<std::string_view, 2> pi_needles = {usage_needle, "\"cwd\""};
// Kimi also writes whole lines of type "_usage", whose quoted type does not contain the quoted word.
// Kimi CLI's wire lines carry `token_usage`, and Kimi Code marks a fork's copies with a line of type "forked".
constexpr std::array<std::string_view, 4> kimi_needles = {usage_needle, "\"_usage\"", "\"token_usage\"",
                                                          "\"forked\""};

constexpr std::array<const char*, 0> no_variable = {};
constexpr std::array<const char*, 1> codex_variables = {"CODEX_HOME"};
constexpr std::array<const char*, 1> claude_variables = {"CLAUDE_CONFIG_DIR"};
constexpr std::array<const char*, 2> qwen_variables = {"QWEN_RUNTIME_DIR", "QWEN_HOME"};
constexpr std::array<const char*, 1> iflow_variables = {"IFLOW_HOME"};
constexpr std::array<const char*, 1> kimi_variables = {"KIMI_SHARE_DIR"};
constexpr std::array<const char*, 1> kimi_code_variables = {"KIMI_CODE_HOME"};

constexpr BaseFolder home{no_variable, ""};
constexpr BaseFolder codex_home{codex_variables, "/.codex"};
constexpr BaseFolder claude_home{claude_variables, "/.claude"};
constexpr BaseFolder qwen_home{qwen_variables, "/.qwen"};
constexpr BaseFolder iflow_home{iflow_variables, "/.iflow"};
constexpr BaseFolder kimi_home{kimi_variables, "/.kimi"};
constexpr BaseFolder kimi_code_home{kimi_code_variables, "/.kimi-code"};

constexpr TranscriptPattern workbuddy_patterns[] = {{&home, "/.workbuddy/projects/*/*.jsonl"}};
// Archiving a conversation moves its rollout, name unchanged, into one flat folder; restoring moves it back.
constexpr TranscriptPattern codex_patterns[] = {
    {&codex_home, "/sessions/*/*/*/rollout-*.jsonl"},
    {&codex_home, "/archived_sessions/rollout-*.jsonl"},
};
// Each `*` is one folder: a transcript one, two or three levels below a project folder is found once.
constexpr TranscriptPattern claude_patterns[] = {
    {&claude_home, "/projects/*/*.jsonl"},
    {&claude_home, "/projects/*/*/*.jsonl"},
    {&claude_home, "/projects/*/*/*/*.jsonl"},
};
// Qwen's sessions as its releases kept them: lines under tmp/ (older), projects' chats with their archive and
// their subagents' files (current), and whole documents under tmp/ (the oldest).
constexpr TranscriptPattern qwen_patterns[] = {
    {&qwen_home, "/tmp/*/chats/session-*.jsonl"},
    {&qwen_home, "/projects/*/chats/*.jsonl"},
    {&qwen_home, "/projects/*/chats/archive/*.jsonl"},
    {&qwen_home, "/projects/*/subagents/*/agent-*.jsonl"},
    {&qwen_home, "/tmp/*/chats/session-*.json", parsers::parse_qwen_document},
};
constexpr TranscriptPattern pi_patterns[] = {{&home, "/.pi/agent/sessions/*/*.jsonl"}};
// Kimi CLI's sessions (its older context files, its wire files and its subagents'), then Kimi Code's.
constexpr TranscriptPattern kimi_patterns[] = {
    {&kimi_home, "/sessions/*/*/context.jsonl"},
    {&kimi_code_home, "/sessions/*/*/agents/*/wire.jsonl"},
    {&kimi_home, "/sessions/*/*/wire.jsonl"},
    {&kimi_home, "/sessions/*/*/subagents/*/wire.jsonl"},
};
constexpr TranscriptPattern iflow_patterns[] = {{&iflow_home, "/projects/*/*.jsonl"}};
constexpr TranscriptPattern qoder_patterns[] = {
    {&home, "/.qoder/projects/*/*.jsonl"},
    {&home, "/.qoder/logs/sessions/**/*.jsonl"},
};
constexpr TranscriptPattern antigravity_patterns[] = {{&home, "/.gemini/antigravity/conversations/*.db"}};

std::string_view file_name_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name of the folder that holds the file at `path`, and of the one above it.
std::string_view folder_name_of(std::string_view path, int up)
{
    for (int k = 0; k <= up; ++k) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos)
            return {};
        path = path.substr(0, slash);
    }
    return file_name_of(path);
}

// A Codex rollout keeps its name in the archive.
std::optional<std::string_view> rollout_name(std::string_view path)
{
    return file_name_of(path);
}

// A Qwen session file (`projects/<project>/chats/<session id>.jsonl`) keeps its name when it moves to
// `chats/archive/` and back; subagents' files (named after the agent) and the older layouts do not move.
std::optional<std::string_view> qwen_session_name(std::string_view path)
{
    const std::string_view name = file_name_of(path);
    const int up = folder_name_of(path, 0) == "archive" ? 1 : 0;
    if (!name.ends_with(".jsonl") || folder_name_of(path, up) != "chats" || folder_name_of(path, up + 2) != "projects")
        return std::nullopt;
    return name;
}

bool kimi_fork_mark(const nlohmann::json& value)
{
    return parsers::kimi_line_kind(value) == parsers::KimiLine::fork_mark;
}

// Built on first use: the member filters of some parsers are handed out by functions.
const std::array<Row, model::builtin_agent_count>& rows()
{
    static const std::array<Row, model::builtin_agent_count> table = {{
        {.id = AgentId::workbuddy,
         .patterns = workbuddy_patterns,
         .prefilter = usage_only,
         .parse = parsers::parse_workbuddy_line},
        {.id = AgentId::codex,
         .patterns = codex_patterns,
         .prefilter = codex_needles,
         .parse = parsers::parse_codex_usage_line,
         .members = parsers::codex_line_members(),
         .meta = FileMeta::rollout,
         .meta_prefix = parsers::codex_meta_prefix,
         .moved_name = rollout_name},
        {.id = AgentId::claude_code,
         .patterns = claude_patterns,
         .prefilter = usage_only,
         .parse = parsers::parse_claude_code_line,
         .members = parsers::claude_code_line_members(),
         .reads_responses = true},
        {.id = AgentId::qwen,
         .patterns = qwen_patterns,
         .prefilter = qwen_needles,
         .parse = parsers::parse_qwen_line,
         .members = parsers::qwen_line_members(),
         .counts_line_ids_once = true,
         .moved_name = qwen_session_name},
        // Read from its database, not from transcripts.
        {.id = AgentId::opencode, .patterns = {}, .prefilter = {}, .parse = nullptr, .counts_line_ids_once = true},
        {.id = AgentId::pi,
         .patterns = pi_patterns,
         .prefilter = pi_needles,
         .parse = parsers::parse_pi_line,
         .meta = FileMeta::first_cwd,
         .meta_prefix = parsers::pi_meta_prefix,
         .response_key = parsers::pi_response_key},
        {.id = AgentId::kimi,
         .patterns = kimi_patterns,
         .prefilter = kimi_needles,
         .parse = parsers::parse_kimi_line,
         .members = parsers::kimi_line_members(),
         .counts_line_ids_once = true,
         .response_key = parsers::kimi_response_key,
         .marks_copies_before = kimi_fork_mark},
        {.id = AgentId::iflow,
         .patterns = iflow_patterns,
         .prefilter = iflow_needles,
         .parse = parsers::parse_iflow_line,
         .members = parsers::iflow_line_members(),
         .counts_line_ids_once = true},
        {.id = AgentId::qoder, .patterns = qoder_patterns, .prefilter = usage_only, .parse = parsers::parse_qoder_line},
        // Its files are followed for their write times; what they hold is read by the sources report.
        {.id = AgentId::antigravity, .patterns = antigravity_patterns, .prefilter = usage_only, .parse = nullptr},
    }};
    return table;
}

// The folder `base` stands for now.
std::string resolve(const BaseFolder& base, const std::string& home_dir)
{
    for (const char* variable : base.env)
        if (std::optional<std::string> value = model::env_text(variable))
            return *value;
    return home_dir + std::string(base.under_home);
}

} // namespace

std::span<const BuiltinAgent> builtin_agents()
{
    return rows();
}

const BuiltinAgent* builtin_agent(model::AgentId agent)
{
    const std::size_t number = model::agent_number(agent);
    return number < model::builtin_agent_count ? &rows()[number] : nullptr;
}

std::vector<SourceGlobs> builtin_source_globs()
{
    const std::string home_dir = model::home_dir();
    std::vector<SourceGlobs> globs;
    globs.reserve(model::builtin_agent_count);
    for (const BuiltinAgent& agent : rows()) {
        std::vector<std::string> patterns;
        patterns.reserve(agent.patterns.size());
        for (const TranscriptPattern& pattern : agent.patterns)
            patterns.push_back(model::glob_escape(resolve(*pattern.base, home_dir)) + std::string(pattern.suffix));
        globs.emplace_back(agent.id, std::move(patterns));
    }
    return globs;
}

std::span<const std::string_view> prefilter_needles(model::AgentId agent)
{
    const BuiltinAgent* row = builtin_agent(agent);
    return row != nullptr ? row->prefilter : std::span<const std::string_view>();
}

std::optional<std::string_view> moved_transcript_name(model::AgentId agent, std::string_view path)
{
    const BuiltinAgent* row = builtin_agent(agent);
    return row != nullptr && row->moved_name != nullptr ? row->moved_name(path) : std::nullopt;
}

bool passes_prefilter(model::AgentId agent, std::string_view line)
{
    const auto needles = prefilter_needles(agent);
    return needles.empty() || contains_any(line, needles);
}

DocumentParser document_parser(model::AgentId agent, std::size_t pattern)
{
    const BuiltinAgent* row = builtin_agent(agent);
    return row != nullptr && pattern < row->patterns.size() ? row->patterns[pattern].document : nullptr;
}

std::string meta_key_of(const BuiltinAgent* agent, const std::string& path)
{
    if (agent == nullptr || agent->meta == FileMeta::none)
        return {};
    std::filesystem::path name = std::filesystem::path(path).filename();
    return std::string(agent->meta_prefix) + model::utf8_lossy(name.native());
}

std::optional<model::UsageRecord> parse_usage_line(model::AgentId source_id, const nlohmann::json& value,
                                                   const std::filesystem::path& path,
                                                   model::CodexMetaMap& meta, std::int64_t mtime_ms,
                                                   const std::vector<model::CustomSource>& custom_sources)
{
    if (const BuiltinAgent* row = builtin_agent(source_id)) {
        if (row->parse == nullptr)
            return std::nullopt;
        return row->parse(value, {path, meta, mtime_ms});
    }
    const std::size_t index = model::agent_number(source_id) - model::agent_number(model::first_custom_agent);
    if (index >= custom_sources.size() || !custom_sources[index].enabled)
        return std::nullopt;
    return parsers::parse_custom_line(source_id, value, path, mtime_ms, custom_sources[index]);
}

std::span<const parsers::MemberFilter> line_members(model::AgentId source_id)
{
    const BuiltinAgent* row = builtin_agent(source_id);
    return row != nullptr ? row->members : std::span<const parsers::MemberFilter>();
}

} // namespace veloxa::ingest
