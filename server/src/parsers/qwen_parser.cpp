// Qwen Code's usage in the shapes its releases wrote: session lines with the provider's `usageMetadata`
// (current releases), and whole session documents with a `tokens` object per message (the oldest ones). The
// line shape between them (`tokens` on a "gemini" line) keeps its rule in `parse_usage_line`; the session key
// of its files is taken here, since those files and the documents share their names.
#include "parsers/qwen_parser.hpp"

#include "parsers/parse_helpers.hpp"
#include "parsers/path_names.hpp"

#include <array>
#include <cctype>

namespace veloxa::parsers {

namespace {

using nlohmann::json;

constexpr std::size_t project_chars = 16;
constexpr std::size_t session_chars = 8;
constexpr std::string_view default_model = "qwen";

// What the rules of both line shapes read, and the line id.
constexpr MemberFilter usage_metadata_members[] = {
    {"cachedContentTokenCount", {}}, {"candidatesTokenCount", {}}, {"promptTokenCount", {}},
    {"thoughtsTokenCount", {}},      {"totalTokenCount", {}},
};
constexpr MemberFilter tokens_members[] = {{"cached", {}}, {"input", {}}, {"output", {}}};
constexpr MemberFilter line_members[] = {
    {"$rewindTo", {}}, {"$set", {}},      {"cwd", {}},       {"forkedFrom", {}}, {"id", {}},
    {"model", {}},     {"sessionId", {}}, {"timestamp", {}}, {"tokens", tokens_members},
    {"type", {}},      {"usageMetadata", usage_metadata_members},
};

// A session document keeps, of each message, what its usage needs.
constexpr MemberFilter message_members[] = {
    {"id", {}}, {"model", {}}, {"timestamp", {}}, {"tokens", tokens_members}, {"type", {}},
};
constexpr MemberFilter document_members[] = {{"messages", message_members}};

const json* object_member(const json& value, std::string_view key)
{
    const json* found = member(value, key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

std::string model_of(const json& value)
{
    const std::string* model = string_member(value, "model");
    return model != nullptr ? *model : std::string(default_model);
}

std::optional<std::int64_t> time_of(const json& value)
{
    const json* time = member(value, "timestamp");
    return time != nullptr ? json_time_to_ms(*time) : std::nullopt;
}

// "YYYY-MM-DDTHH-MM-", the start that older Qwen releases gave their session files' names after "session-".
bool starts_with_minute(std::string_view text)
{
    constexpr std::string_view shape = "dddd-dd-ddTdd-dd-";
    if (text.size() < shape.size())
        return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (shape[k] == 'd' ? std::isdigit(c) == 0 : text[k] != shape[k])
            return false;
    }
    return true;
}

// Where a session's project is named: the folder after `projects`, else (the older layout) the folder above
// `chats`.
std::optional<std::string> project_folder(const std::filesystem::path& path)
{
    if (std::optional<std::string> project = component_after(path, "projects"))
        return project;
    return grandparent_name(path);
}

// The output of a request: with Gemini's own API the thoughts are counted beside the candidates (the total
// holds both), with OpenAI-style providers the candidates already hold them (the total does not add them).
std::int64_t output_of(const json& usage)
{
    const std::int64_t prompt = number_member(usage, "promptTokenCount");
    const std::int64_t candidates = number_member(usage, "candidatesTokenCount");
    const std::int64_t thoughts = number_member(usage, "thoughtsTokenCount");
    const json* total = member(usage, "totalTokenCount");
    if (thoughts <= 0 || total == nullptr || !count_of(*total))
        return candidates;
    const std::int64_t beside = wrapping_add(wrapping_add(prompt, candidates), thoughts);
    return *count_of(*total) >= beside ? wrapping_add(candidates, thoughts) : candidates;
}

// A Qwen record of a request with these counts, its time and its model; none without usage or a time of its
// own (Qwen records never fall back to the file's).
std::optional<model::UsageRecord> counted_request(const json& value, std::int64_t input, std::int64_t output,
                                                  std::int64_t cached)
{
    if (wrapping_add(input, output) == 0)
        return std::nullopt;
    const std::optional<std::int64_t> t = time_of(value);
    if (!t)
        return std::nullopt;
    model::UsageRecord record;
    record.agent = model::AgentId::qwen;
    record.model = model_of(value);
    record.t = *t;
    record.input = input;
    record.output = output;
    record.cached = cached;
    return record;
}

std::optional<model::UsageRecord> document_message(const json& message, const std::string& session,
                                                   const std::string& project)
{
    const std::string* type = string_member(message, "type");
    const json* tokens = object_member(message, "tokens");
    if (type == nullptr || (*type != "qwen" && *type != "gemini") || tokens == nullptr)
        return std::nullopt;
    std::optional<model::UsageRecord> record =
        counted_request(message, number_member(*tokens, "input"), number_member(*tokens, "output"),
                        number_member(*tokens, "cached"));
    if (!record)
        return std::nullopt;
    record->session = session;
    record->project = project;
    return record;
}

} // namespace

std::optional<model::UsageRecord> parse_qwen_session_line(const json& value, const std::filesystem::path& path)
{
    // 1. A request: an assistant record with the provider's usage, not one a branch copied from its source.
    const std::string* type = string_member(value, "type");
    const json* usage = object_member(value, "usageMetadata");
    if (type == nullptr || *type != "assistant" || usage == nullptr || member(value, "forkedFrom") != nullptr)
        return std::nullopt;

    // 2. The prompt holds its cached part; the request's own time.
    std::optional<model::UsageRecord> counted =
        counted_request(value, number_member(*usage, "promptTokenCount"), output_of(*usage),
                        number_member(*usage, "cachedContentTokenCount"));
    if (!counted)
        return std::nullopt;
    model::UsageRecord& record = *counted;

    // 3. The session from its id (a chat file is named after it), the project from the working directory.
    const std::string* session_id = string_member(value, "sessionId");
    const std::optional<std::string> file_name = name_of(path);
    if (session_id != nullptr && !session_id->empty())
        record.session = short_session_key(*session_id);
    else if (file_name)
        record.session = short_session_key(*file_name);
    else
        return std::nullopt;
    const std::string* cwd = string_member(value, "cwd");
    if (cwd != nullptr && !cwd->empty()) {
        record.project = display_path(*cwd);
    } else {
        const std::optional<std::string> project = project_folder(path);
        if (!project)
            return std::nullopt;
        record.project = first_chars(*project, project_chars);
    }
    return counted;
}

std::span<const MemberFilter> qwen_line_members()
{
    return line_members;
}

std::string qwen_file_session_key(std::string_view file_name)
{
    constexpr std::string_view prefix = "session-";
    if (file_name.starts_with(prefix))
        file_name.remove_prefix(prefix.size());
    if (starts_with_minute(file_name))
        file_name.remove_prefix(std::string_view("dddd-dd-ddTdd-dd-").size());
    return first_chars(trim_jsonl_suffix(file_name), session_chars);
}

std::optional<std::vector<DocumentMessage>> parse_qwen_document(std::string_view text,
                                                               const std::filesystem::path& path)
{
    const std::optional<json> document = parse_json_line(text, document_members);
    if (!document || !document->is_object())
        return std::nullopt;
    const json* messages = member(*document, "messages");
    const std::optional<std::string> file_name = name_of(path);
    const std::optional<std::string> folder = grandparent_name(path);
    if (messages == nullptr || !messages->is_array() || !file_name || !folder)
        return std::nullopt;

    const std::string session = qwen_file_session_key(*file_name);
    const std::string project = first_chars(*folder, project_chars);
    std::vector<DocumentMessage> found;
    for (const json& message : *messages) {
        std::optional<model::UsageRecord> record = document_message(message, session, project);
        if (!record)
            continue;
        const std::string* id = string_member(message, "id");
        found.push_back({std::move(*record), id != nullptr ? *id : std::string()});
    }
    return found;
}

} // namespace veloxa::parsers
