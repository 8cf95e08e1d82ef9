// Kimi's usage as its current programs write it. Kimi CLI writes each wire message as a line of Python's
// spaced JSON with the time in epoch seconds; a request's usage is a StatusUpdate with `token_usage`, and a
// subagent's requests are written twice, wrapped in its parent's file and in its own. Kimi Code writes one
// compact `usage.record` line per request, with the time in epoch milliseconds. Neither names the work
// directory on its lines, and Kimi CLI not even the model: both come from the files beside the sessions.
#include "parsers/kimi_parser.hpp"

#include "model/saturating.hpp"
#include "parsers/kimi_roots.hpp"
#include "parsers/path_names.hpp"

#include <cmath>
#include <string_view>
#include <vector>

namespace veloxa::parsers {

namespace {

using nlohmann::json;

constexpr std::string_view default_model = "kimi";

const json* object_member(const json& value, std::string_view key)
{
    const json* found = member(value, key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

bool has_text(const json& value, std::string_view key, std::string_view text)
{
    const std::string* found = string_member(value, key);
    return found != nullptr && *found == text;
}

// The payload of a Kimi CLI StatusUpdate on this line: its own, or the one a SubagentEvent wraps. `wrapped`
// tells which.
const json* status_payload(const json& value, bool& wrapped)
{
    const json* message = object_member(value, "message");
    if (message == nullptr)
        return nullptr;
    const json* payload = object_member(*message, "payload");
    wrapped = has_text(*message, "type", "SubagentEvent");
    if (has_text(*message, "type", "StatusUpdate"))
        return payload;
    if (!wrapped || payload == nullptr)
        return nullptr;
    const json* event = object_member(*payload, "event");
    return event != nullptr && has_text(*event, "type", "StatusUpdate") ? object_member(*event, "payload") : nullptr;
}

bool is_wire_message(const json& value)
{
    const json* message = object_member(value, "message");
    return message != nullptr && (has_text(*message, "type", "StatusUpdate") || has_text(*message, "type", "SubagentEvent"));
}

const std::string* message_id_of(const json& payload)
{
    const std::string* id = string_member(payload, "message_id");
    return id != nullptr && !id->empty() ? id : nullptr;
}

// Kimi Code's counts, also where a line other than a usage record repeats them.
bool has_code_counts(const json& usage)
{
    return member(usage, "inputOther") != nullptr || member(usage, "inputCacheRead") != nullptr ||
           member(usage, "inputCacheCreation") != nullptr;
}

// Where a transcript lies below its program's root: the root, the folder of the session's work directory
// and the session's folder (`<root>/sessions/<group>/<session>/...`, the nearest "sessions").
struct SessionPlace {
    std::string root;
    std::string group;
    std::string session;
};

std::optional<SessionPlace> session_place(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> parts(path.begin(), path.end());
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (parts[i] != "sessions")
            continue;
        if (parts.size() - (i + 1) < 2)
            return std::nullopt;
        std::filesystem::path root;
        for (std::size_t k = 0; k < i; ++k)
            root /= parts[k];
        const std::optional<std::string> group = name_of(parts[i + 1]);
        const std::optional<std::string> session = name_of(parts[i + 2]);
        if (!group || !session)
            return std::nullopt;
        return SessionPlace{root.string(), *group, *session};
    }
    return std::nullopt;
}

// The place of the file whose lines this thread parses: a file's lines come one after another, so its path
// is taken apart once, not for every line.
const std::optional<SessionPlace>& place_of_file(const std::filesystem::path& path)
{
    thread_local std::string last_path;
    thread_local std::optional<SessionPlace> last_place;
    thread_local bool known = false;
    if (!known || path.native() != last_path) {
        last_place = session_place(path);
        last_path = path.native();
        known = true;
    }
    return last_place;
}

// The names of a usage object's four counts: Kimi CLI spells them in snake case, Kimi Code in camel case.
struct CountNames {
    std::string_view other_input, cache_read, cache_creation, output;
};

// A Kimi record of a usage object's counts: all input (the other input and both cache figures), the output
// and the cache reads.
model::UsageRecord kimi_counts(const json& usage, const CountNames& names)
{
    model::UsageRecord record;
    record.agent = model::AgentId::kimi;
    const std::int64_t cache_read = number_member(usage, names.cache_read);
    record.input = wrapping_add(wrapping_add(number_member(usage, names.other_input), cache_read),
                                number_member(usage, names.cache_creation));
    record.output = number_member(usage, names.output);
    record.cached = cache_read;
    return record;
}

// Epoch seconds as a float, to the millisecond that they give: the microseconds are rounded first, so that
// 1766000000.123 is 123 ms although the float lies just below it.
std::optional<std::int64_t> seconds_to_ms(const json& time)
{
    if (!time.is_number())
        return json_time_to_ms(time);
    const double seconds = time.get<double>();
    return model::saturating_double_to_i64(std::floor(std::round(seconds * 1e6) / 1000.0));
}

std::optional<model::UsageRecord> wire_record(const json& value, const SessionPlace& place, std::int64_t mtime_ms)
{
    bool wrapped = false;
    const json* payload = status_payload(value, wrapped);
    const json* usage = payload != nullptr ? object_member(*payload, "token_usage") : nullptr;
    // A wrapped update without a response id cannot be told from its subagent's own line: that one counts.
    if (usage == nullptr || (wrapped && message_id_of(*payload) == nullptr))
        return std::nullopt;
    model::UsageRecord record =
        kimi_counts(*usage, {"input_other", "input_cache_read", "input_cache_creation", "output"});
    if (record.input == 0 && record.output == 0 && record.cached == 0)
        return std::nullopt;
    const json* timestamp = member(value, "timestamp");
    record.t = (timestamp != nullptr ? seconds_to_ms(*timestamp) : std::nullopt).value_or(mtime_ms);
    record.model = kimi_default_model(place.root).value_or(std::string(default_model));
    record.session = short_session_key(place.session);
    const std::optional<std::string> work_dir = kimi_work_dir_of_group(place.root, place.group);
    record.project = work_dir ? display_path(*work_dir) : place.group;
    return record;
}

std::optional<model::UsageRecord> code_record(const json& value, const SessionPlace& place, std::int64_t mtime_ms)
{
    const json* usage = object_member(value, "usage");
    if (usage == nullptr)
        return std::nullopt;
    model::UsageRecord record = kimi_counts(*usage, {"inputOther", "inputCacheRead", "inputCacheCreation", "output"});
    if (record.input == 0 && record.output == 0 && record.cached == 0)
        return std::nullopt; // a request that reported no usage
    const json* time = member(value, "time");
    record.t = (time != nullptr ? json_time_to_ms(*time) : std::nullopt).value_or(mtime_ms);
    const std::string* alias = string_member(value, "model");
    if (alias == nullptr)
        record.model = std::string(default_model);
    else
        record.model = kimi_model_of_alias(place.root, *alias).value_or(*alias);
    // Session folders are named "session_<uuid>".
    std::string_view session = place.session;
    if (session.starts_with("session_"))
        session.remove_prefix(std::string_view("session_").size());
    record.session = short_session_key(session);
    const std::optional<std::string> work_dir = kimi_code_work_dir_of_session(place.root, place.session);
    record.project = work_dir ? display_path(*work_dir) : place.group;
    return record;
}

// A value's JSON text, or nothing when the line lacks it.
std::string text_of(const json* value)
{
    return value != nullptr ? value->dump() : std::string();
}

} // namespace

KimiLine kimi_line_kind(const json& value)
{
    if (!value.is_object())
        return KimiLine::other;
    if (is_wire_message(value)) {
        bool wrapped = false;
        const json* payload = status_payload(value, wrapped);
        return payload != nullptr && object_member(*payload, "token_usage") != nullptr ? KimiLine::usage
                                                                                       : KimiLine::not_usage;
    }
    if (const std::string* type = string_member(value, "type")) {
        if (*type == "usage.record")
            return KimiLine::usage;
        if (*type == "forked")
            return KimiLine::fork_mark;
        if (type->starts_with("token_counting."))
            return KimiLine::not_usage;
    }
    // Kimi Code's counts on another line (a step's end) repeat a usage record's.
    const json* usage = object_member(value, "usage");
    return usage != nullptr && has_code_counts(*usage) ? KimiLine::not_usage : KimiLine::other;
}

std::optional<model::UsageRecord> parse_kimi_current_line(const json& value, const std::filesystem::path& path,
                                                          std::int64_t mtime_ms)
{
    if (kimi_line_kind(value) != KimiLine::usage)
        return std::nullopt;
    const std::optional<SessionPlace>& place = place_of_file(path);
    if (!place)
        return std::nullopt;
    return is_wire_message(value) ? wire_record(value, *place, mtime_ms) : code_record(value, *place, mtime_ms);
}

std::string kimi_response_key(const json& value)
{
    if (kimi_line_kind(value) != KimiLine::usage)
        return {};
    if (is_wire_message(value)) {
        bool wrapped = false;
        const json* payload = status_payload(value, wrapped);
        if (const std::string* id = payload != nullptr ? message_id_of(*payload) : nullptr)
            return "kimi-cli/id/" + *id;
        return "kimi-cli/time/" + text_of(member(value, "timestamp"));
    }
    return "kimi-code/" + text_of(member(value, "time")) + "/" + text_of(member(value, "usage")) + "/" +
           text_of(member(value, "model")) + "/" + text_of(member(value, "agentId")) + "/" +
           text_of(member(value, "usageScope"));
}

} // namespace veloxa::parsers
