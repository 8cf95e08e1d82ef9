// The built-in assistants, one row each: where each keeps its transcripts, which lines are worth parsing,
// which parser reads them and how its copies are told. Patterns are rebuilt from the environment on every
// call, so a changed HOME or CODEX_HOME takes effect at once (as does an assistant's settings file that moves
// its folder); a base folder is literal text, and only the table's own suffixes hold wildcards.
#include "ingest/agents.hpp"

#include "ingest/byte_search.hpp"
#include "model/env.hpp"
#include "model/file_io.hpp"
#include "model/glob.hpp"
#include "model/utf8.hpp"
#include "parsers/codex_parser.hpp"
#include "parsers/custom_parser.hpp"
#include "parsers/iflow_parser.hpp"
#include "parsers/kimi_parser.hpp"
#include "parsers/parse_helpers.hpp"
#include "parsers/qwen_parser.hpp"

#include <algorithm>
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
// iFlow writes the session's working directory on its user lines only.
constexpr std::array<std::string_view, 3> iflow_needles = {tokens_needle, usage_needle, "\"cwd\""};
constexpr std::array<std::string_view, 2> iflow_usage_needles = {tokens_needle, usage_needle};
constexpr std::array<std::string_view, 2> pi_needles = {usage_needle, "\"cwd\""};
// Kimi also writes whole lines of type "_usage", whose quoted type does not contain the quoted word.
// Kimi CLI's wire lines carry `token_usage`, and Kimi Code marks a fork's copies with a line of type "forked".
constexpr std::array<std::string_view, 4> kimi_needles = {usage_needle, "\"_usage\"", "\"token_usage\"",
                                                          "\"forked\""};

constexpr std::array<const char*, 0> no_variable = {};
constexpr std::array<const char*, 1> codex_variables = {"CODEX_HOME"};
constexpr std::array<const char*, 1> claude_variables = {"CLAUDE_CONFIG_DIR"};
constexpr std::array<const char*, 1> qwen_runtime_variables = {"QWEN_RUNTIME_DIR"};
constexpr std::array<const char*, 1> qwen_home_variables = {"QWEN_HOME"};
constexpr std::array<const char*, 1> pi_variables = {"PI_CODING_AGENT_DIR"};
constexpr std::array<const char*, 1> iflow_variables = {"IFLOW_HOME"};
constexpr std::array<const char*, 1> kimi_variables = {"KIMI_SHARE_DIR"};
constexpr std::array<const char*, 1> kimi_code_variables = {"KIMI_CODE_HOME"};
constexpr std::array<const char*, 1> data_home_variables = {"XDG_DATA_HOME"};
constexpr std::array<const char*, 1> opencode_db_variables = {"OPENCODE_DB"};

constexpr BaseFolder home{no_variable, ""};
// WorkBuddy kept its projects under ~/.workbuddy until 5.5 ("WorkBuddy AI"), which keeps them under
// ~/.workbuddy-ai; the history of both stays.
constexpr BaseFolder workbuddy_home{no_variable, "/.workbuddy"};
constexpr BaseFolder workbuddy_ai_home{no_variable, "/.workbuddy-ai"};
constexpr BaseFolder codex_home{codex_variables, "/.codex"};
constexpr BaseFolder claude_home{claude_variables, "/.claude"};
// Claude Code's releases of mid-2025 kept their files in the XDG folder; without CLAUDE_CONFIG_DIR it is read
// beside ~/.claude.
constexpr BaseFolder claude_xdg_home{.env = no_variable, .under_home = "/.config/claude", .unless = claude_variables};
// Qwen Code's settings live in its home; its runtime folder (sessions and temporary files) is QWEN_RUNTIME_DIR,
// else the one the settings name, else its home.
constexpr BaseFolder qwen_settings_home{qwen_home_variables, "/.qwen"};
constexpr std::array<std::string_view, 2> qwen_runtime_member = {"advanced", "runtimeOutputDir"};
constexpr FolderSetting qwen_runtime_setting{&qwen_settings_home, "/settings.json", qwen_runtime_member};
constexpr BaseFolder qwen_home{.env = qwen_runtime_variables,
                               .under_home = "/.qwen",
                               .setting = &qwen_runtime_setting,
                               .otherwise = &qwen_settings_home};
constexpr BaseFolder pi_home{pi_variables, "/.pi/agent", VariableForm::shell};
constexpr BaseFolder iflow_home{iflow_variables, "/.iflow"};
constexpr BaseFolder kimi_home{kimi_variables, "/.kimi"};
constexpr BaseFolder kimi_code_home{kimi_code_variables, "/.kimi-code"};
constexpr BaseFolder data_home{data_home_variables, "/.local/share"};

// A session's subagents write their own files beside it, in `<project>/<session>/subagents/`.
constexpr TranscriptPattern workbuddy_patterns[] = {
    {&workbuddy_home, "/projects/*/*.jsonl"},
    {&workbuddy_home, "/projects/*/*/subagents/agent-*.jsonl"},
    {&workbuddy_ai_home, "/projects/*/*.jsonl"},
    {&workbuddy_ai_home, "/projects/*/*/subagents/agent-*.jsonl"},
};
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
    {&claude_xdg_home, "/projects/*/*.jsonl"},
    {&claude_xdg_home, "/projects/*/*/*.jsonl"},
    {&claude_xdg_home, "/projects/*/*/*/*.jsonl"},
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
constexpr TranscriptPattern pi_patterns[] = {{&pi_home, "/sessions/*/*.jsonl"}};
// Kimi CLI's sessions (its older context files, its wire files and its subagents'), then Kimi Code's.
constexpr TranscriptPattern kimi_patterns[] = {
    {&kimi_home, "/sessions/*/*/context.jsonl"},
    {&kimi_code_home, "/sessions/*/*/agents/*/wire.jsonl"},
    {&kimi_home, "/sessions/*/*/wire.jsonl"},
    {&kimi_home, "/sessions/*/*/subagents/*/wire.jsonl"},
};
constexpr TranscriptPattern iflow_patterns[] = {{&iflow_home, "/projects/*/*.jsonl"}};
// Some Qoder CLI releases keep a session one folder deeper, in `projects/<project>/transcript/`.
constexpr TranscriptPattern qoder_patterns[] = {
    {&home, "/.qoder/projects/*/*.jsonl"},
    {&home, "/.qoder/logs/sessions/**/*.jsonl"},
    {&home, "/.qoder/projects/*/transcript/*.jsonl"},
};
// The IDE's conversations, then the CLI's: the same databases in a folder of its own.
constexpr TranscriptPattern antigravity_patterns[] = {
    {&home, "/.gemini/antigravity/conversations/*.db"},
    {&home, "/.gemini/antigravity-cli/conversations/*.db"},
};
// OpenCode's default channel writes opencode.db, its other channels (dev, beta, local builds)
// opencode-<channel>.db beside it; OPENCODE_DB names the file instead.
constexpr std::string_view opencode_db_names[] = {"opencode.db", "opencode-*.db"};
constexpr DatabaseFiles opencode_databases{&data_home, "/opencode", opencode_db_names, opencode_db_variables};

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
        // Read from its databases, not from transcripts.
        {.id = AgentId::opencode,
         .patterns = {},
         .prefilter = {},
         .parse = nullptr,
         .counts_line_ids_once = true,
         .databases = &opencode_databases},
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
         .counts_line_ids_once = true,
         .meta = FileMeta::first_cwd,
         .meta_prefix = parsers::iflow_meta_prefix,
         .prefilter_cwd_known = iflow_usage_needles},
        // Qoder CLI writes Claude Code's lines: a response over several lines counts once, with its last figures.
        {.id = AgentId::qoder,
         .patterns = qoder_patterns,
         .prefilter = usage_only,
         .parse = parsers::parse_qoder_line,
         .response_key = parsers::qoder_response_key},
        // Its files are followed for their write times; what they hold is read by the sources report. It
        // claims only its own folders of ~/.gemini, where Gemini CLI keeps its sessions too.
        {.id = AgentId::antigravity,
         .patterns = antigravity_patterns,
         .prefilter = usage_only,
         .parse = nullptr,
         .own_folder = "/.gemini/antigravity"},
    }};
    return table;
}

// A settings file larger than this names no folder.
constexpr std::size_t max_settings_bytes = 1 << 20;

// `text` with a leading `~` (alone or before a "/") taken for the home folder.
std::string with_home_for_tilde(std::string_view text, const std::string& home_dir)
{
    if (text == "~" || text.starts_with("~/"))
        return home_dir + std::string(text.substr(1));
    return std::string(text);
}

// Whether `base` is looked at now: none of its `unless` variables is set.
bool looked_at(const BaseFolder& base)
{
    return std::none_of(base.unless.begin(), base.unless.end(),
                        [](const char* variable) { return model::env_text(variable).has_value(); });
}

std::optional<std::string> resolve(const BaseFolder& base, const std::string& home_dir);

// The folder that `setting` names now; none when its file is missing or unreadable, or names none.
std::optional<std::string> setting_folder(const FolderSetting& setting, const std::string& home_dir)
{
    const std::optional<std::string> folder = resolve(*setting.base, home_dir);
    if (!folder)
        return std::nullopt;
    const std::optional<std::string> text = model::read_regular_file(*folder + std::string(setting.file), max_settings_bytes);
    if (!text)
        return std::nullopt;
    const nlohmann::json settings = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false,
                                                          /*ignore_comments=*/true);
    const nlohmann::json* value = &settings;
    for (std::string_view name : setting.member)
        if ((value = parsers::member(*value, name)) == nullptr)
            return std::nullopt;
    if (!value->is_string())
        return std::nullopt;
    std::string named = with_home_for_tilde(value->get_ref<const std::string&>(), home_dir);
    if (!named.starts_with('/'))
        return std::nullopt;
    return named;
}

// The folder `base` stands for now; none when it is not looked at.
std::optional<std::string> resolve(const BaseFolder& base, const std::string& home_dir)
{
    if (!looked_at(base))
        return std::nullopt;
    for (const char* variable : base.env) {
        std::optional<std::string> value = model::env_text(variable);
        if (!value)
            continue;
        if (base.form == VariableForm::literal)
            return value;
        if (!value->empty())
            return with_home_for_tilde(*value, home_dir);
    }
    if (base.setting != nullptr)
        if (std::optional<std::string> named = setting_folder(*base.setting, home_dir))
            return named;
    if (base.otherwise != nullptr)
        return resolve(*base.otherwise, home_dir);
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

std::optional<std::string> builtin_own_folder(model::AgentId agent)
{
    const BuiltinAgent* row = builtin_agent(agent);
    if (row == nullptr || row->own_folder.empty())
        return std::nullopt;
    return model::home_dir() + std::string(row->own_folder);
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
            if (const std::optional<std::string> base = resolve(*pattern.base, home_dir))
                patterns.push_back(model::glob_escape(*base) + std::string(pattern.suffix));
        globs.emplace_back(agent.id, std::move(patterns));
    }
    return globs;
}

std::string database_folder(model::AgentId agent)
{
    const BuiltinAgent* row = builtin_agent(agent);
    if (row == nullptr || row->databases == nullptr)
        return {};
    // Joined as a path: an empty base leaves the folder relative to the working directory.
    const std::filesystem::path base = resolve(*row->databases->base, model::home_dir()).value_or(std::string());
    return (base / row->databases->folder.substr(1)).string();
}

std::vector<std::string> database_patterns(model::AgentId agent)
{
    const BuiltinAgent* row = builtin_agent(agent);
    std::vector<std::string> patterns;
    if (row == nullptr || row->databases == nullptr)
        return patterns;
    const std::string folder = database_folder(agent);
    for (std::string_view name : row->databases->names)
        patterns.push_back(model::glob_escape(folder) + "/" + std::string(name));
    for (const char* variable : row->databases->variables) {
        std::optional<std::string> file = model::env_text(variable);
        if (!file || file->empty())
            continue;
        patterns.push_back(model::glob_escape(file->starts_with('/') ? *file : folder + "/" + *file));
    }
    return patterns;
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
    if (row == nullptr)
        return nullptr;
    for (const TranscriptPattern& listed : row->patterns)
        if (looked_at(*listed.base) && pattern-- == 0)
            return listed.document;
    return nullptr;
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
                                                   model::CarriedMetaMap& meta, std::int64_t mtime_ms,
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
