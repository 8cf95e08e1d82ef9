// One parser per built-in assistant, each knowing where that assistant writes its token counts, model,
// time, session and project; the assistant table names the parser of each. Codex's lines go on to the
// rollout parser. A parser gives a whole record or nothing.
#include "parsers/line_parsers.hpp"

#include "parsers/codex_parser.hpp"
#include "parsers/iflow_parser.hpp"
#include "parsers/kimi_parser.hpp"
#include "parsers/json_line_reader.hpp"
#include "parsers/parse_helpers.hpp"
#include "parsers/path_names.hpp"
#include "parsers/qwen_parser.hpp"

#include "model/agent_id.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace veloxa::parsers {

namespace {

using nlohmann::json;
using Record = std::optional<model::UsageRecord>;

constexpr std::size_t project_chars = 16;
constexpr std::size_t session_chars = 8;

// The member `key` unless it is absent or null.
const json* present_member(const json& value, std::string_view key)
{
    const json* found = member(value, key);
    return found != nullptr && !found->is_null() ? found : nullptr;
}

// The member `key` when it is an object.
const json* object_member(const json& value, std::string_view key)
{
    const json* found = member(value, key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

// `usage` when it is an object, else `message.usage` when that is one.
const json* usage_or_message_usage(const json& value)
{
    if (const json* usage = object_member(value, "usage"))
        return usage;
    if (const json* message = object_member(value, "message"))
        return object_member(*message, "usage");
    return nullptr;
}

// `model` when a text, else `message.model` when a text.
const std::string* model_or_message_model(const json& value)
{
    if (const std::string* model = string_member(value, "model"))
        return model;
    if (const json* message = object_member(value, "message"))
        return string_member(*message, "model");
    return nullptr;
}

// The time of a line that may fall back to the file: `timestamp` when present, else `ts`.
std::int64_t time_or_mtime(const json& value, std::int64_t mtime_ms)
{
    const json* time = member(value, "timestamp");
    if (time == nullptr)
        time = member(value, "ts");
    if (time == nullptr)
        return mtime_ms;
    return json_time_to_ms(*time).value_or(mtime_ms);
}

std::optional<std::int64_t> time_of(const json& value)
{
    const json* time = member(value, "timestamp");
    return json_time_to_ms(time != nullptr ? *time : json());
}

// Qwen and iFlow session files: "session-<id>.jsonl" gives the first characters of <id>.
std::string session_file_key(std::string_view file_name)
{
    constexpr std::string_view prefix = "session-";
    if (file_name.starts_with(prefix))
        file_name.remove_prefix(prefix.size());
    return first_chars(trim_jsonl_suffix(file_name), session_chars);
}

bool has_rewrite_marker(const json& value)
{
    return member(value, "$set") != nullptr || member(value, "$rewindTo") != nullptr;
}

Record parse_workbuddy(const json& value, const std::filesystem::path& path)
{
    // The count object: providerData.usage, else message.usage.
    if (!value.is_object())
        return std::nullopt;
    const json* provider_data = present_member(value, "providerData");
    const json* message = present_member(value, "message");
    const json* usage = nullptr;
    if (provider_data != nullptr && provider_data->is_object())
        usage = member(*provider_data, "usage");
    if (usage == nullptr && message != nullptr && message->is_object())
        usage = member(*message, "usage");
    if (usage == nullptr || !usage->is_object())
        return std::nullopt;

    // The counts under either spelling; the cached tokens are those of the input details and the cache reads.
    model::UsageRecord record;
    record.agent = model::AgentId::workbuddy;
    record.input = alias_count(*usage, {"inputTokens", "input_tokens"});
    record.output = alias_count(*usage, {"outputTokens", "output_tokens"});
    std::int64_t details = 0;
    if (const json* input_details = member(*usage, "inputTokensDetails")) {
        if (input_details->is_array()) {
            for (const json& element : *input_details)
                details = wrapping_add(details, number_member(element, "cached_tokens"));
        } else if (input_details->is_object()) {
            details = number_member(*usage, "cached_tokens");
        }
    }
    record.cached = wrapping_add(details, number_member(*usage, "cache_read_input_tokens"));

    // The model: providerData's, else the message's, else "unknown".
    const std::string* model = provider_data != nullptr ? string_member(*provider_data, "model") : nullptr;
    if (model == nullptr && message != nullptr)
        model = string_member(*message, "model");
    record.model = model != nullptr ? *model : "unknown";

    // The line's time: a line without one gives nothing.
    const auto t = time_of(value);
    if (!t)
        return std::nullopt;
    record.t = *t;

    // The project directory name is the encoded home path, "-WorkBuddy-", then the project. Linux homes
    // lie under /home, so "home-" is taken like "Users-". A subagent's file, in
    // `<project>/<session>/subagents/agent-*.jsonl`, is of that session and that project.
    auto directory = parent_name(path);
    auto file_name = name_of(path);
    if (!directory || !file_name)
        return std::nullopt;
    if (*directory == "subagents" && file_name->starts_with("agent-")) {
        file_name = grandparent_name(path);
        directory = parent_name(path.parent_path().parent_path());
        if (!directory || !file_name)
            return std::nullopt;
    }
    std::string project = *directory;
    for (std::string_view home_prefix : {std::string_view("Users-"), std::string_view("home-")}) {
        if (!project.starts_with(home_prefix))
            continue;
        const std::string_view rest = std::string_view(project).substr(home_prefix.size());
        if (const auto marker = find_workbuddy_marker(rest))
            project = std::string(rest.substr(*marker + std::string_view("-WorkBuddy-").size()));
        break;
    }
    const std::string* cwd = string_member(value, "cwd");
    record.project = cwd != nullptr && !cwd->empty() ? display_path(strip_file_scheme(*cwd)) : project;

    // The session: the short key of the file's name.
    record.session = short_session_key(*file_name);
    return record;
}

// What parse_claude_code reads, and the response key of the transcript reader (`message.id`, `requestId`).
constexpr MemberFilter claude_usage_members[] = {
    {"cache_creation_input_tokens", {}},
    {"cache_read_input_tokens", {}},
    {"input_tokens", {}},
    {"output_tokens", {}},
};
constexpr MemberFilter claude_message_members[] = {
    {"id", {}},
    {"model", {}},
    {"usage", claude_usage_members},
};
constexpr MemberFilter claude_line_members[] = {
    {"cwd", {}},
    {"isSidechain", {}},
    {"message", claude_message_members},
    {"requestId", {}},
    {"sessionId", {}},
    {"timestamp", {}},
};

// The place of each of claude_line_members among the values read_json_members gives.
namespace claude_member {
enum : std::size_t {
    cwd,
    side,
    message,
    message_id,
    model,
    usage,
    cache_write,
    cache_read,
    input,
    output,
    request_id,
    session_id,
    timestamp,
    count,
};
} // namespace claude_member
static_assert(member_value_count(claude_line_members) == claude_member::count);

// A Claude Code record before its texts are shared.
struct ClaudeCodeFields {
    std::int64_t t = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cached = 0;
    std::string_view model;
    std::string_view session_id; // before it is shortened
    std::string_view cwd;
};

std::int64_t count_in(const MemberValue& value)
{
    return value.kind == MemberValue::Kind::number ? count_of(value.number).value_or(0) : 0;
}

std::optional<std::string_view> text_in(const MemberValue& value)
{
    if (value.kind != MemberValue::Kind::text)
        return std::nullopt;
    return value.text;
}

// The Claude Code rule, over the line's members: a response with usage and a time.
std::optional<ClaudeCodeFields> claude_code_fields(std::span<const MemberValue> members)
{
    using Kind = MemberValue::Kind;
    const Kind message = members[claude_member::message].kind;
    if (message == Kind::absent || message == Kind::null || members[claude_member::usage].kind != Kind::object)
        return std::nullopt;

    const std::int64_t in = count_in(members[claude_member::input]);
    const std::int64_t cache_read = count_in(members[claude_member::cache_read]);
    const std::int64_t cache_write = count_in(members[claude_member::cache_write]);
    const std::int64_t out = count_in(members[claude_member::output]);
    if (wrapping_add(wrapping_add(in, cache_read), wrapping_add(cache_write, out)) == 0)
        return std::nullopt;

    const std::optional<std::string_view> timestamp = text_in(members[claude_member::timestamp]);
    const std::optional<std::int64_t> t = timestamp ? text_time_to_ms(*timestamp) : std::nullopt;
    if (!t)
        return std::nullopt;

    return ClaudeCodeFields{
        .t = *t,
        .input = wrapping_add(wrapping_add(in, cache_read), cache_write),
        .output = out,
        .cached = cache_read,
        .model = text_in(members[claude_member::model]).value_or("unknown"),
        .session_id = text_in(members[claude_member::session_id]).value_or("cc"),
        .cwd = text_in(members[claude_member::cwd]).value_or(""),
    };
}

model::UsageRecord claude_code_record(const ClaudeCodeFields& fields, model::SharedText model,
                                      model::SharedText session, model::SharedText project)
{
    return {model::AgentId::claude_code, std::move(model), fields.t,           fields.input,
            fields.output,          fields.cached,    std::move(session), std::move(project)};
}

Record parse_claude_code(const json& value)
{
    std::array<MemberValue, claude_member::count> members;
    take_json_members(value, claude_line_members, members);
    const std::optional<ClaudeCodeFields> fields = claude_code_fields(members);
    if (!fields)
        return std::nullopt;
    return claude_code_record(*fields, fields->model, short_session_key(fields->session_id), fields->cwd);
}

// Qwen and iFlow write the same line shape; Qwen lines must name their kind and their time.
enum class TokensDialect { qwen, iflow };

Record parse_tokens_line(const json& value, const std::filesystem::path& path, std::int64_t mtime_ms,
                         TokensDialect dialect)
{
    if (has_rewrite_marker(value))
        return std::nullopt;
    if (dialect == TokensDialect::qwen) {
        const std::string* type = string_member(value, "type");
        if (type == nullptr || *type != "gemini")
            return std::nullopt;
    }
    const json* tokens = object_member(value, "tokens");
    if (tokens == nullptr)
        return std::nullopt;

    model::UsageRecord record;
    record.input = number_member(*tokens, "input");
    record.output = number_member(*tokens, "output");
    record.cached = number_member(*tokens, "cached");
    if (wrapping_add(record.input, record.output) == 0)
        return std::nullopt;

    const std::string* model = string_member(value, "model");
    if (dialect == TokensDialect::qwen) {
        record.agent = model::AgentId::qwen;
        record.model = model != nullptr ? *model : "qwen";
        const auto t = time_of(value);
        if (!t)
            return std::nullopt;
        record.t = *t;
    } else {
        record.agent = model::AgentId::iflow;
        record.model = model != nullptr ? *model : "iflow";
        record.t = time_of(value).value_or(mtime_ms);
    }

    const auto project = dialect == TokensDialect::qwen ? grandparent_name(path) : parent_name(path);
    const auto file_name = name_of(path);
    if (!project || !file_name)
        return std::nullopt;
    record.project = first_chars(*project, project_chars);
    record.session = dialect == TokensDialect::qwen ? qwen_file_session_key(*file_name) : session_file_key(*file_name);
    return record;
}

// The counts of a pi line that is an assistant's reply; null for any other line.
const json* pi_reply_usage(const json& value)
{
    const json* message = object_member(value, "message");
    const std::string* role = message != nullptr ? string_member(*message, "role") : nullptr;
    const std::string* type = string_member(value, "type");
    if (!(role != nullptr && *role == "assistant") && !(type != nullptr && *type == "assistant"))
        return nullptr;
    return usage_or_message_usage(value);
}

Record parse_pi(const json& value, const std::filesystem::path& path, model::CarriedMetaMap& meta,
                std::int64_t mtime_ms)
{
    // The first working directory of a file is kept for all its later lines.
    const auto file_name = name_of(path);
    if (!file_name || !value.is_object())
        return std::nullopt;
    const std::string key = std::string(pi_meta_prefix) + *file_name;
    if (const std::string* cwd = string_member(value, "cwd")) {
        model::CarriedMeta& entry = meta[key];
        if (!entry.cwd)
            entry.cwd = *cwd;
    }

    // Only a reply's usage counts.
    const json* usage = pi_reply_usage(value);
    if (usage == nullptr)
        return std::nullopt;

    // The counts: the input takes in the cache reads and writes; a line with no input or output gives nothing.
    const std::int64_t cache_read = alias_count(*usage, {"cacheRead", "cache_read"});
    const std::int64_t cache_write = alias_count(*usage, {"cacheWrite", "cache_write"});
    model::UsageRecord record;
    record.agent = model::AgentId::pi;
    record.input = wrapping_add(wrapping_add(number_member(*usage, "input"), cache_read), cache_write);
    record.output = number_member(*usage, "output");
    record.cached = cache_read;
    if (wrapping_add(record.input, record.output) == 0)
        return std::nullopt;

    // The model, else "pi"; the line's time, else the file's.
    const std::string* model = model_or_message_model(value);
    record.model = model != nullptr ? *model : "pi";
    record.t = time_or_mtime(value, mtime_ms);

    // Session files are named "<start time>_<session id>.jsonl".
    std::string_view stem = trim_jsonl_suffix(*file_name);
    if (const std::size_t underscore = stem.rfind('_'); underscore != std::string_view::npos)
        stem = stem.substr(underscore + 1);
    record.session = short_session_key(stem);

    // The project: the file's first working directory, else the name of the folder it lies in.
    const auto entry = meta.find(key);
    if (entry != meta.end() && entry->second.cwd) {
        record.project = display_path(*entry->second.cwd);
    } else {
        const auto directory = parent_name(path);
        if (!directory)
            return std::nullopt;
        record.project = *directory;
    }
    return record;
}

// The components of `path` as texts: "/" for the root, "." and ".." as written, names lossily decoded.
std::vector<std::string> component_texts(const std::filesystem::path& path)
{
    std::vector<std::string> texts;
    for (const std::filesystem::path& component : path) {
        const std::string& native = component.native();
        if (native.empty() || (native == "." && !texts.empty()))
            continue;
        texts.push_back(model::utf8_lossy(native));
    }
    return texts;
}

// What parse_kimi reads, and the line id. A line of type "_usage" is its own count object, so the count
// names are kept at the top level too. Kimi Code's counts and members, and Kimi CLI's wire messages, are
// read by the current lines' rule (`parse_kimi_current_line`).
constexpr std::array<MemberFilter, 16> kimi_count_members = {{
    {"cacheRead", {}},
    {"cache_read", {}},
    {"cache_read_input_tokens", {}},
    {"cached", {}},
    {"cached_tokens", {}},
    {"completionTokens", {}},
    {"completion_tokens", {}},
    {"input", {}},
    {"inputCacheCreation", {}},
    {"inputCacheRead", {}},
    {"inputOther", {}},
    {"input_tokens", {}},
    {"output", {}},
    {"output_tokens", {}},
    {"promptTokens", {}},
    {"prompt_tokens", {}},
}};
constexpr MemberFilter kimi_token_usage_members[] = {
    {"input_cache_creation", {}},
    {"input_cache_read", {}},
    {"input_other", {}},
    {"output", {}},
};
constexpr MemberFilter kimi_status_members[] = {
    {"message_id", {}},
    {"token_usage", kimi_token_usage_members},
};
constexpr MemberFilter kimi_event_members[] = {
    {"payload", kimi_status_members},
    {"type", {}},
};
constexpr MemberFilter kimi_payload_members[] = {
    {"event", kimi_event_members},
    {"message_id", {}},
    {"token_usage", kimi_token_usage_members},
};
constexpr MemberFilter kimi_message_members[] = {
    {"model", {}},
    {"payload", kimi_payload_members},
    {"type", {}},
    {"usage", kimi_count_members},
};
constexpr std::array<MemberFilter, 11> kimi_other_members = {{
    {"agentId", {}},
    {"id", {}},
    {"message", kimi_message_members},
    {"model", {}},
    {"time", {}},
    {"timestamp", {}},
    {"ts", {}},
    {"type", {}},
    {"usage", kimi_count_members},
    {"usageScope", {}},
}};
constexpr auto kimi_line_fields = [] {
    std::array<MemberFilter, kimi_count_members.size() + kimi_other_members.size()> all{};
    std::copy(kimi_count_members.begin(), kimi_count_members.end(), all.begin());
    std::copy(kimi_other_members.begin(), kimi_other_members.end(), all.begin() + kimi_count_members.size());
    return all;
}();

Record parse_kimi(const json& value, const std::filesystem::path& path, std::int64_t mtime_ms)
{
    // Lines of type "_usage" hold their counts at the top level.
    if (!value.is_object())
        return std::nullopt;
    const std::string* type = string_member(value, "type");
    const json* usage = type != nullptr && *type == "_usage" ? &value : usage_or_message_usage(value);
    if (usage == nullptr)
        return std::nullopt;

    // The counts under any of their names; a line with no input or output gives nothing.
    model::UsageRecord record;
    record.agent = model::AgentId::kimi;
    record.input = alias_count(*usage, {"input_tokens", "input", "prompt_tokens", "promptTokens"});
    record.output = alias_count(*usage, {"output_tokens", "output", "completion_tokens", "completionTokens"});
    record.cached = alias_count(*usage, {"cache_read_input_tokens", "cache_read", "cacheRead", "cached_tokens", "cached"});
    if (wrapping_add(record.input, record.output) == 0)
        return std::nullopt;

    // The model, else "kimi"; the line's time, else the file's.
    const std::string* model = model_or_message_model(value);
    record.model = model != nullptr ? *model : "kimi";
    record.t = time_or_mtime(value, mtime_ms);

    // Transcripts lie at sessions/<project>/<session>/...; the nearest "sessions" counts.
    const std::vector<std::string> components = component_texts(path);
    for (std::size_t i = components.size(); i-- > 0;) {
        if (components[i] != "sessions")
            continue;
        if (components.size() - (i + 1) < 2)
            return std::nullopt;
        record.project = components[i + 1];
        record.session = short_session_key(components[i + 2]);
        return record;
    }
    const auto directory = parent_name(path);
    const auto grandparent = grandparent_name(path);
    if (!directory || !grandparent)
        return std::nullopt;
    record.session = short_session_key(*directory);
    record.project = *grandparent;
    return record;
}

Record parse_qoder(const json& value, const std::filesystem::path& path, std::int64_t mtime_ms)
{
    // The count object: message.usage first, else usage.
    if (!value.is_object())
        return std::nullopt;
    const json* message = object_member(value, "message");
    const json* usage = message != nullptr ? object_member(*message, "usage") : nullptr;
    if (usage == nullptr)
        usage = object_member(value, "usage");
    if (usage == nullptr)
        return std::nullopt;

    // The counts: the input takes in the cache reads and writes; a line with no input or output gives nothing.
    const std::int64_t in = alias_count(*usage, {"input_tokens", "input", "prompt_tokens"});
    const std::int64_t cache_read =
        alias_count(*usage, {"cache_read_input_tokens", "cache_read", "cacheRead", "cached_tokens", "cached"});
    const std::int64_t cache_write = alias_count(*usage, {"cache_creation_input_tokens", "cache_write", "cacheWrite"});
    model::UsageRecord record;
    record.agent = model::AgentId::qoder;
    record.input = wrapping_add(wrapping_add(in, cache_read), cache_write);
    record.output = alias_count(*usage, {"output_tokens", "output", "completion_tokens"});
    record.cached = cache_read;
    if (wrapping_add(record.input, record.output) == 0)
        return std::nullopt;

    // The model, the message's first, else "qoder"; the line's time, else the file's.
    const std::string* model = message != nullptr ? string_member(*message, "model") : nullptr;
    if (model == nullptr)
        model = string_member(value, "model");
    record.model = model != nullptr ? *model : "qoder";
    record.t = time_or_mtime(value, mtime_ms);

    // A `sessionId` of another kind does not fall back to `session_id`.
    std::string session = "qd";
    if (const json* session_id = member(value, "sessionId")) {
        if (session_id->is_string())
            session = session_id->get_ref<const std::string&>();
    } else if (const std::string* snake = string_member(value, "session_id")) {
        session = *snake;
    }
    record.session = first_chars(session, session_chars);

    // A session in `projects/<project>/transcript/` is of that project.
    auto directory = parent_name(path);
    if (directory == "transcript")
        directory = grandparent_name(path);
    if (!directory)
        return std::nullopt;
    record.project = first_chars(*directory, project_chars);
    return record;
}

} // namespace

std::string_view message_id_of_key(std::string_view key)
{
    return key.substr(0, key.find('\0'));
}

bool is_side_key(std::string_view key)
{
    const std::size_t first = key.find('\0');
    if (first == std::string_view::npos)
        return false;
    const std::size_t second = key.find('\0', first + 1);
    return second != std::string_view::npos && key.substr(second + 1) == side_key_mark;
}

ClaudeCodeLineReader::ClaudeCodeLineReader() : members_(claude_member::count) {}

std::optional<model::UsageRecord> ClaudeCodeLineReader::read(std::string_view line, std::string& response_key)
{
    response_key.clear();
    if (!read_json_members(line, claude_line_members, members_))
        return std::nullopt;
    const std::optional<ClaudeCodeFields> fields = claude_code_fields(members_);
    if (!fields)
        return std::nullopt;
    if (const std::optional<std::string_view> id = text_in(members_[claude_member::message_id]); id && !id->empty()) {
        response_key = *id;
        const std::optional<std::string_view> request = text_in(members_[claude_member::request_id]);
        const MemberValue& side = members_[claude_member::side];
        if (side.kind == MemberValue::Kind::boolean && side.truth) {
            response_key += '\0';
            response_key += request.value_or("");
            response_key += '\0';
            response_key += side_key_mark;
        } else if (request && !request->empty()) {
            response_key += '\0';
            response_key += *request;
        }
    }
    if (fields->session_id != session_id_) {
        session_id_ = fields->session_id;
        session_ = short_session_key(fields->session_id);
    }
    return claude_code_record(*fields, texts_.get(fields->model), session_, texts_.get(fields->cwd));
}

std::optional<model::UsageRecord> parse_workbuddy_line(const json& value, const LineFile& file)
{
    return parse_workbuddy(value, file.path);
}

std::optional<model::UsageRecord> parse_codex_usage_line(const json& value, const LineFile& file)
{
    const auto file_name = name_of(file.path);
    if (!file_name)
        return std::nullopt;
    return parse_codex_line(value, std::string(codex_meta_prefix) + *file_name, file.meta);
}

std::optional<model::UsageRecord> parse_claude_code_line(const json& value, const LineFile&)
{
    return parse_claude_code(value);
}

std::optional<model::UsageRecord> parse_qwen_line(const json& value, const LineFile& file)
{
    if (Record record = parse_qwen_session_line(value, file.path))
        return record;
    return parse_tokens_line(value, file.path, file.mtime_ms, TokensDialect::qwen);
}

std::optional<model::UsageRecord> parse_pi_line(const json& value, const LineFile& file)
{
    return parse_pi(value, file.path, file.meta, file.mtime_ms);
}

std::string pi_response_key(const json& value)
{
    if (!value.is_object())
        return {};
    const std::string* id = string_member(value, "id");
    const json* usage = id != nullptr && !id->empty() ? pi_reply_usage(value) : nullptr;
    if (usage == nullptr)
        return {};
    const json* time = present_member(value, "timestamp");
    std::string key = "pi/" + *id + "/" + (time != nullptr ? time->dump() : std::string());
    for (const std::int64_t count : {number_member(*usage, "input"), number_member(*usage, "output"),
                                     alias_count(*usage, {"cacheRead", "cache_read"}),
                                     alias_count(*usage, {"cacheWrite", "cache_write"})})
        key += "/" + std::to_string(count);
    return key;
}

std::optional<model::UsageRecord> parse_kimi_line(const json& value, const LineFile& file)
{
    if (kimi_line_kind(value) != KimiLine::other)
        return parse_kimi_current_line(value, file.path, file.mtime_ms);
    return parse_kimi(value, file.path, file.mtime_ms);
}

std::optional<model::UsageRecord> parse_iflow_line(const json& value, const LineFile& file)
{
    // iFlow writes the working directory on its user lines only: the session's first one is the project of all
    // its records, read before or after it.
    const std::optional<std::string> file_name = name_of(file.path);
    const std::string key = file_name ? std::string(iflow_meta_prefix) + *file_name : std::string();
    if (const std::string* cwd = string_member(value, "cwd"); cwd != nullptr && !cwd->empty() && file_name) {
        model::CarriedMeta& entry = file.meta[key];
        if (!entry.cwd)
            entry.cwd = *cwd;
    }
    Record record = object_member(value, "tokens") == nullptr
                        ? parse_iflow_message_line(value, file.path, file.mtime_ms)
                        : parse_tokens_line(value, file.path, file.mtime_ms, TokensDialect::iflow);
    if (record && file_name)
        if (const auto entry = file.meta.find(key); entry != file.meta.end() && entry->second.cwd)
            record->project = display_path(*entry->second.cwd);
    return record;
}

std::optional<model::UsageRecord> parse_qoder_line(const json& value, const LineFile& file)
{
    return parse_qoder(value, file.path, file.mtime_ms);
}

std::string qoder_response_key(const json& value)
{
    const json* message = object_member(value, "message");
    const std::string* id = message != nullptr ? string_member(*message, "id") : nullptr;
    if (id == nullptr || id->empty())
        return {};
    std::string key = "qoder/" + *id;
    if (const std::string* request = string_member(value, "requestId"); request != nullptr && !request->empty()) {
        key += '\0';
        key += *request;
    }
    return key;
}

std::span<const MemberFilter> claude_code_line_members()
{
    return claude_line_members;
}

std::span<const MemberFilter> kimi_line_members()
{
    return kimi_line_fields;
}

} // namespace veloxa::parsers
