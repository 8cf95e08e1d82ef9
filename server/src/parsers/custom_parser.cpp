// Lines of the user's own sources. Format "custom" says where each value is (a dotted path per quantity);
// every other format gets the token-count finder and lists of common member names. What cannot be found
// falls back to the file (its modification time, its name) or to the source's name.
#include "parsers/custom_parser.hpp"

#include "parsers/parse_helpers.hpp"
#include "parsers/token_finder.hpp"

#include "model/custom_sources.hpp"
#include "model/utf8.hpp"

#include <array>

namespace veloxa::parsers {

namespace {

using nlohmann::json;

constexpr std::string_view custom_format = "custom";
constexpr std::size_t stem_session_chars = 24;

constexpr std::array<std::string_view, 5> time_names = {"timestamp", "ts", "time", "created_at", "createdAt"};
constexpr std::array<std::string_view, 4> model_names = {"model", "modelId", "model_id", "model_name"};
constexpr std::array<std::string_view, 5> session_names = {
    "session_id", "sessionId", "session", "conversation_id", "thread_id",
};
constexpr std::array<std::string_view, 5> project_names = {"cwd", "project", "project_path", "directory", "workspace"};

// The value at a dotted path: every piece, empty ones included, names an object member exactly.
const json* value_at_path(const json& value, std::string_view path)
{
    const json* current = &value;
    while (true) {
        const std::size_t dot = path.find('.');
        current = member(*current, path.substr(0, dot));
        if (current == nullptr || dot == std::string_view::npos)
            return current;
        path.remove_prefix(dot + 1);
    }
}

// The value at the path stored under `key`, when `fields` has the key and the path leads somewhere.
const json* field_value(const std::map<std::string, std::string>& fields, const json& value, std::string_view key)
{
    const auto it = fields.find(std::string(key));
    return it == fields.end() ? nullptr : value_at_path(value, it->second);
}

std::optional<std::string> field_text(const std::map<std::string, std::string>& fields, const json& value,
                                      std::string_view key)
{
    const json* found = field_value(fields, value, key);
    if (found == nullptr || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The file name without the part from its last "."; a name whose only dot leads keeps it.
std::string file_stem(const std::filesystem::path& path)
{
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return {};
    std::string text = model::utf8_lossy(name.native());
    const std::size_t dot = text.rfind('.');
    if (dot != std::string::npos && dot != 0)
        text.resize(dot);
    return text;
}

} // namespace

std::int64_t number_at_path(const std::map<std::string, std::string>& fields, const nlohmann::json& value,
                            std::string_view key)
{
    const json* found = field_value(fields, value, key);
    return found != nullptr ? count_of(*found).value_or(0) : 0;
}

std::optional<std::string> first_string_member(const nlohmann::json& value,
                                               std::span<const std::string_view> names)
{
    if (!value.is_object())
        return std::nullopt;
    for (std::string_view place : {std::string_view(), std::string_view("message"), std::string_view("meta")}) {
        const json* holder = &value;
        if (!place.empty()) {
            holder = member(value, place);
            if (holder == nullptr || !holder->is_object())
                continue;
        }
        for (std::string_view name : names)
            if (const std::string* text = string_member(*holder, name))
                return *text;
    }
    return std::nullopt;
}

std::optional<model::UsageRecord> parse_custom_line(model::AgentId source_id, const nlohmann::json& value,
                                                    const std::filesystem::path& path, std::int64_t mtime_ms,
                                                    const model::CustomSource& source)
{
    const bool exact = source.format == custom_format;
    const auto& fields = source.fields;
    model::UsageRecord record;
    record.agent = source_id;

    // 1. Counts.
    if (exact) {
        record.input = number_at_path(fields, value, "input");
        record.output = number_at_path(fields, value, "output");
        record.cached = number_at_path(fields, value, "cached");
    } else {
        const TokenCounts counts = find_token_counts(value, 0);
        if (!counts.found)
            return std::nullopt;
        record.input = counts.input;
        record.output = counts.output;
        record.cached = counts.cached;
    }
    if (wrapping_add(wrapping_add(record.input, record.output), record.cached) == 0)
        return std::nullopt;

    // 2. Time: only the first time text found is tried; numbers under the common names are not used.
    std::optional<std::int64_t> t;
    if (exact) {
        if (const json* time = field_value(fields, value, "time"))
            t = json_time_to_ms(*time);
    } else if (auto text = first_string_member(value, time_names)) {
        t = json_time_to_ms(json(std::move(*text)));
    }
    record.t = t.value_or(mtime_ms);

    // 3-5. Model, session and project.
    const auto model = exact ? field_text(fields, value, "model") : first_string_member(value, model_names);
    record.model = model ? *model : source.name;
    const auto session = exact ? field_text(fields, value, "session") : first_string_member(value, session_names);
    record.session = session ? short_session_key(*session)
                             : std::string(model::utf8_prefix(file_stem(path), stem_session_chars));
    const auto project = exact ? field_text(fields, value, "project") : first_string_member(value, project_names);
    record.project = project ? display_path(*project) : source.name;
    return record;
}

} // namespace veloxa::parsers
