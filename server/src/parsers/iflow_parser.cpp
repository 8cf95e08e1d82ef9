// iFlow CLI's usage as its 0.5 releases wrote it: one Claude-style line per response, under
// `<root>/projects/<project>/session-<uuid>.jsonl`. The older `tokens` lines keep their rule in
// `parse_usage_line`.
#include "parsers/iflow_parser.hpp"

#include "parsers/parse_helpers.hpp"
#include "parsers/path_names.hpp"

#include <string>
#include <string_view>

namespace veloxa::parsers {

namespace {

using nlohmann::json;

constexpr std::size_t project_chars = 16;

constexpr MemberFilter usage_members[] = {{"input_tokens", {}}, {"output_tokens", {}}};
constexpr MemberFilter message_members[] = {{"model", {}}, {"usage", usage_members}};
constexpr MemberFilter tokens_members[] = {{"cached", {}}, {"input", {}}, {"output", {}}};
constexpr MemberFilter line_members[] = {
    {"$rewindTo", {}}, {"$set", {}},      {"cwd", {}},       {"id", {}},
    {"message", message_members},         {"model", {}},     {"sessionId", {}},
    {"timestamp", {}}, {"tokens", tokens_members},           {"type", {}},
};

const json* object_member(const json& value, std::string_view key)
{
    const json* found = member(value, key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

// A session id "session-<uuid>" is keyed by its uuid.
std::string session_key_of(std::string_view session_id)
{
    constexpr std::string_view prefix = "session-";
    if (session_id.starts_with(prefix))
        session_id.remove_prefix(prefix.size());
    return short_session_key(session_id);
}

} // namespace

std::optional<model::UsageRecord> parse_iflow_message_line(const json& value, const std::filesystem::path& path,
                                                           std::int64_t mtime_ms)
{
    // 1. A response with its usage.
    const std::string* type = string_member(value, "type");
    const json* message = object_member(value, "message");
    const json* usage = message != nullptr ? object_member(*message, "usage") : nullptr;
    if (type == nullptr || *type != "assistant" || usage == nullptr)
        return std::nullopt;

    // 2. The input already holds any cache; interactive turns are all zero.
    model::UsageRecord record;
    record.agent = model::AgentId::iflow;
    record.input = number_member(*usage, "input_tokens");
    record.output = number_member(*usage, "output_tokens");
    record.cached = 0;
    if (wrapping_add(record.input, record.output) == 0)
        return std::nullopt;

    // 3. The model, and the time as the older lines take it.
    const std::string* model = string_member(*message, "model");
    record.model = model != nullptr ? *model : "iflow";
    const json* timestamp = member(value, "timestamp");
    record.t = timestamp != nullptr ? json_time_to_ms(*timestamp).value_or(mtime_ms) : mtime_ms;

    // 4. The session from its id, else from the file's name; the project from the working directory, else
    //    from the project folder as the older lines take it.
    const std::optional<std::string> file_name = name_of(path);
    const std::optional<std::string> folder = parent_name(path);
    if (!file_name || !folder)
        return std::nullopt;
    const std::string* session_id = string_member(value, "sessionId");
    record.session = session_key_of(session_id != nullptr && !session_id->empty()
                                        ? std::string_view(*session_id)
                                        : trim_jsonl_suffix(*file_name));
    const std::string* cwd = string_member(value, "cwd");
    record.project = cwd != nullptr && !cwd->empty() ? display_path(*cwd) : first_chars(*folder, project_chars);
    return record;
}

std::span<const MemberFilter> iflow_line_members()
{
    return line_members;
}

} // namespace veloxa::parsers
