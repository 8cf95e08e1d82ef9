// Codex rollouts carry their token counts in "token_count" events that name neither the model nor the
// working directory. Each line first updates the file's metadata (session header, turn context, state and
// settings events); a "token_count" event then becomes one record stamped with what the metadata holds.
// A re-emitted event whose running total equals the previous one is the same turn again and is skipped.
// Session headers also name the threads a rollout was forked from or spawned by; the reader uses them to
// tell the parents' replayed token counts from the rollout's own.
#include "parsers/codex_parser.hpp"

#include "parsers/json_line_reader.hpp"
#include "parsers/parse_helpers.hpp"

#include "model/agent_id.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace veloxa::parsers {

namespace {

// The member `key` of `value` unless it is absent or null.
const nlohmann::json* present_member(const nlohmann::json& value, std::string_view key)
{
    const nlohmann::json* found = member(value, key);
    return found != nullptr && !found->is_null() ? found : nullptr;
}

void set_once(std::optional<std::string>& field, const std::string* value)
{
    if (!field && value != nullptr)
        field = *value;
}

void add_parent(std::vector<std::string>& parents, const std::string* thread)
{
    if (thread != nullptr && !thread->empty() && std::find(parents.begin(), parents.end(), *thread) == parents.end())
        parents.push_back(*thread);
}

// The thread that spawned this one as a subagent: payload.source.subagent.thread_spawn.parent_thread_id.
const std::string* spawning_thread(const nlohmann::json& payload)
{
    const nlohmann::json* node = &payload;
    for (std::string_view step : {"source", "subagent", "thread_spawn"}) {
        node = member(*node, step);
        if (node == nullptr)
            return nullptr;
    }
    return string_member(*node, "parent_thread_id");
}

// Whether `name` is written as it stands between quotes.
bool needs_no_escape(std::string_view name)
{
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// Compact JSON text of a usage object, the same bytes for the same members whatever their order. A usage is
// an object of whole numbers, written here as the library writes it; anything else is left to the library.
std::string compact_text(const nlohmann::json& value)
{
    std::string text;
    if (value.is_object()) {
        text += '{';
        for (const auto& [name, count] : value.items()) {
            if (!count.is_number_integer() || !needs_no_escape(name))
                return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (text.size() > 1)
                text += ',';
            text += '"';
            text += name;
            text += "\":";
            char digits[24];
            const auto written = count.is_number_unsigned()
                                     ? std::to_chars(digits, digits + sizeof digits, count.get<std::uint64_t>())
                                     : std::to_chars(digits, digits + sizeof digits, count.get<std::int64_t>());
            text.append(digits, written.ptr);
        }
        text += '}';
        return text;
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The session key of a rollout from its map key "1|rollout-<start>-<uuid>.jsonl".
std::string session_from_key(std::string_view key)
{
    std::string_view name;
    if (const std::size_t bar = key.find('|'); bar != std::string_view::npos) {
        name = key.substr(bar + 1);
        if (const std::size_t second = name.find('|'); second != std::string_view::npos)
            name = name.substr(0, second);
    }
    constexpr std::string_view prefix = "rollout-";
    if (name.starts_with(prefix))
        name.remove_prefix(prefix.size());
    name = trim_jsonl_suffix(name);
    name = name.substr(0, name.find('_'));
    if (const std::size_t t = name.find('T'); t != std::string_view::npos)
        name = name.substr(t + 1);
    std::size_t dash = std::string_view::npos;
    std::size_t from = 0;
    int dashes = 0;
    while (dashes < 3 && (dash = name.find('-', from)) != std::string_view::npos) {
        ++dashes;
        from = dash + 1;
    }
    if (dashes == 3)
        name = name.substr(from);
    return short_session_key(name);
}

// What the parser and `token_count_identity` read of a line: a running total and a last turn's usage are
// kept whole, since their compact text is compared.
constexpr MemberFilter thread_spawn_members[] = {{"parent_thread_id", {}}};
constexpr MemberFilter subagent_members[] = {{"thread_spawn", thread_spawn_members}};
constexpr MemberFilter source_members[] = {{"subagent", subagent_members}};
constexpr MemberFilter model_members[] = {{"model", {}}};
constexpr MemberFilter info_members[] = {{"last_token_usage", {}}, {"total_token_usage", {}}};
constexpr MemberFilter payload_members[] = {
    {"cwd", {}},
    {"forked_from_id", {}},
    {"info", info_members},
    {"model", {}},
    {"model_provider", {}},
    {"source", source_members},
    {"state", model_members},
    {"thread_settings", model_members},
    {"type", {}},
};
constexpr MemberFilter line_members[] = {
    {"cwd", {}},
    {"payload", payload_members},
    {"timestamp", {}},
    {"type", {}},
};

} // namespace

std::span<const MemberFilter> codex_line_members()
{
    return line_members;
}

const std::string* CodexLine::text(Text which) const
{
    for (const auto& [named, text] : texts)
        if (named == which)
            return &text;
    return nullptr;
}

CodexLine read_codex_line(const nlohmann::json& value, std::optional<std::string>* identity)
{
    using Text = CodexLine::Text;
    CodexLine line;
    if (!value.is_object())
        return line;
    line.object = true;
    auto name = [&line](Text which, const std::string* text) {
        if (text != nullptr)
            line.texts.emplace_back(which, *text);
    };

    const std::string* type = string_member(value, "type");
    const nlohmann::json* payload = present_member(value, "payload");
    const std::string* ptype = payload != nullptr ? string_member(*payload, "type") : nullptr;
    auto is = [](const std::string* text, std::string_view expected) { return text != nullptr && *text == expected; };

    if (is(type, "session_meta") || is(ptype, "session_meta")) {
        line.header = true;
        const std::string* cwd = payload != nullptr ? string_member(*payload, "cwd") : nullptr;
        name(Text::header_cwd, cwd != nullptr ? cwd : string_member(value, "cwd"));
        if (payload != nullptr) {
            name(Text::header_provider, string_member(*payload, "model_provider"));
            name(Text::header_model, string_member(*payload, "model"));
            name(Text::forked_from, string_member(*payload, "forked_from_id"));
            name(Text::spawned_by, spawning_thread(*payload));
        }
    }
    if (is(type, "turn_context") && payload != nullptr)
        name(Text::turn_model, string_member(*payload, "model"));
    if (is(type, "world_state") && payload != nullptr)
        if (const nlohmann::json* state = member(*payload, "state"))
            name(Text::state_model, string_member(*state, "model"));

    if (ptype == nullptr)
        return line;
    if (*ptype == "thread_settings_applied") {
        line.event = CodexLine::Event::thread_settings;
        if (const nlohmann::json* settings = member(*payload, "thread_settings"))
            name(Text::settings_model, string_member(*settings, "model"));
        return line;
    }
    if (*ptype != "token_count") {
        line.event = CodexLine::Event::other;
        return line;
    }
    line.event = CodexLine::Event::token_count;
    const nlohmann::json* info = present_member(*payload, "info");
    if (info == nullptr)
        return line;
    line.info = true;
    const nlohmann::json* total = present_member(*info, "total_token_usage");
    if (total != nullptr)
        line.total = compact_text(*total);
    const nlohmann::json* usage = member(*info, "last_token_usage");
    if (usage == nullptr || !usage->is_object())
        return line;
    line.usage = true;
    line.input = number_member(*usage, "input_tokens");
    line.output = number_member(*usage, "output_tokens");
    line.cached = number_member(*usage, "cached_input_tokens");
    const nlohmann::json* timestamp = member(value, "timestamp");
    line.t = json_time_to_ms(timestamp != nullptr ? *timestamp : nlohmann::json());
    if (identity != nullptr && line.total)
        *identity = *line.total + '\n' + compact_text(*usage);
    return line;
}

std::optional<model::UsageRecord> apply_codex_line(const CodexLine& line, std::string_view key,
                                                   model::CarriedMetaMap& meta)
{
    // Every line creates the file's entry.
    return apply_codex_line(line, key, meta.try_emplace(std::string(key)).first->second);
}

std::optional<model::UsageRecord> apply_codex_line(const CodexLine& line, std::string_view key,
                                                   model::CarriedMeta& entry)
{
    // A line that is no JSON object gives nothing more.
    if (!line.object)
        return std::nullopt;

    using Text = CodexLine::Text;
    // Session header: fills what is still unset, never replaces.
    if (line.header) {
        set_once(entry.cwd, line.text(Text::header_cwd));
        set_once(entry.provider, line.text(Text::header_provider));
        set_once(entry.model, line.text(Text::header_model));
        add_parent(entry.parents, line.text(Text::forked_from));
        add_parent(entry.parents, line.text(Text::spawned_by));
    }

    // Turn context: the only event that replaces the model.
    if (const std::string* model = line.text(Text::turn_model))
        entry.model = *model;

    // State and settings events name the model while none is known.
    if (!entry.model) {
        if (const std::string* model = line.text(Text::state_model)) {
            entry.model = *model;
        } else if (line.event == CodexLine::Event::none) {
            return std::nullopt;
        } else if (line.event == CodexLine::Event::thread_settings) {
            set_once(entry.model, line.text(Text::settings_model));
            return std::nullopt;
        }
    }

    // Only a token count with this turn's usage makes a record.
    if (line.event != CodexLine::Event::token_count || !line.info)
        return std::nullopt;

    // A repeated running total is the previous turn sent again.
    if (line.total) {
        if (entry.last_total == line.total)
            return std::nullopt;
        entry.last_total = line.total;
    }
    if (!line.usage || !line.t)
        return std::nullopt;

    model::UsageRecord record;
    record.agent = model::AgentId::codex;
    record.t = *line.t;
    record.input = line.input;
    record.output = line.output;
    record.cached = line.cached;
    record.model = entry.model ? *entry.model : entry.provider ? *entry.provider : "codex";
    record.project = entry.cwd ? display_path(strip_file_scheme(*entry.cwd)) : "codex";
    record.session = session_from_key(key);
    return record;
}

std::optional<model::UsageRecord> parse_codex_line(const nlohmann::json& value, std::string_view key,
                                                   model::CarriedMetaMap& meta)
{
    return apply_codex_line(read_codex_line(value), key, meta);
}

std::optional<std::string> token_count_identity(const nlohmann::json& value)
{
    const nlohmann::json* payload = present_member(value, "payload");
    const std::string* ptype = payload != nullptr ? string_member(*payload, "type") : nullptr;
    if (ptype == nullptr || *ptype != "token_count")
        return std::nullopt;
    const nlohmann::json* info = present_member(*payload, "info");
    const nlohmann::json* total = info != nullptr ? present_member(*info, "total_token_usage") : nullptr;
    const nlohmann::json* usage = info != nullptr ? member(*info, "last_token_usage") : nullptr;
    if (total == nullptr || usage == nullptr || !usage->is_object())
        return std::nullopt;
    return compact_text(*total) + '\n' + compact_text(*usage);
}

} // namespace veloxa::parsers
