// Codex rollouts carry their token counts in "token_count" events that name neither the model nor the
// working directory. Each line first updates the file's metadata (session header, turn context, state and
// settings events); a "token_count" event then becomes one record stamped with what the metadata holds.
// A re-emitted event whose running total equals the previous one is the same turn again and is skipped.
// Session headers also name the threads a rollout was forked from or spawned by; the reader uses them to
// tell the parents' replayed token counts from the rollout's own.
#include "parsers/codex_parser.hpp"

#include "parsers/parse_helpers.hpp"

#include "model/agent_id.hpp"

#include <algorithm>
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

// Compact JSON text of a usage object, the same bytes for the same members whatever their order.
std::string compact_text(const nlohmann::json& value)
{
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

} // namespace

std::optional<model::UsageRecord> parse_codex_line(const nlohmann::json& value, std::string_view key,
                                                   model::CodexMetaMap& meta)
{
    // 1. Every line creates the file's entry.
    auto [it, inserted] = meta.try_emplace(std::string(key));
    model::CodexMeta& entry = it->second;

    // 2.
    if (!value.is_object())
        return std::nullopt;

    const std::string* type = string_member(value, "type");
    const nlohmann::json* payload = present_member(value, "payload");
    const std::string* ptype = payload != nullptr ? string_member(*payload, "type") : nullptr;
    auto is = [](const std::string* text, std::string_view expected) { return text != nullptr && *text == expected; };

    // 3. Session header: fills what is still unset, never replaces.
    if (is(type, "session_meta") || is(ptype, "session_meta")) {
        if (!entry.cwd) {
            const std::string* cwd = payload != nullptr ? string_member(*payload, "cwd") : nullptr;
            set_once(entry.cwd, cwd != nullptr ? cwd : string_member(value, "cwd"));
        }
        if (payload != nullptr) {
            set_once(entry.provider, string_member(*payload, "model_provider"));
            set_once(entry.model, string_member(*payload, "model"));
            add_parent(entry.parents, string_member(*payload, "forked_from_id"));
            add_parent(entry.parents, spawning_thread(*payload));
        }
    }

    // 4. Turn context: the only event that replaces the model.
    if (is(type, "turn_context") && payload != nullptr)
        if (const std::string* model = string_member(*payload, "model"))
            entry.model = *model;

    // 5. State and settings events name the model while none is known.
    if (!entry.model) {
        const nlohmann::json* state = is(type, "world_state") && payload != nullptr ? member(*payload, "state") : nullptr;
        const std::string* state_model = state != nullptr ? string_member(*state, "model") : nullptr;
        if (state_model != nullptr) {
            entry.model = *state_model;
        } else if (ptype == nullptr) {
            return std::nullopt;
        } else if (*ptype == "thread_settings_applied") {
            if (const nlohmann::json* settings = member(*payload, "thread_settings"))
                set_once(entry.model, string_member(*settings, "model"));
            return std::nullopt;
        }
    }

    // 6. Only a token count with this turn's usage makes a record.
    if (!is(ptype, "token_count"))
        return std::nullopt;
    const nlohmann::json* info = present_member(*payload, "info");
    if (info == nullptr)
        return std::nullopt;

    // A repeated running total is the previous turn sent again.
    if (const nlohmann::json* total = present_member(*info, "total_token_usage")) {
        std::string total_text = compact_text(*total);
        if (entry.last_total == total_text)
            return std::nullopt;
        entry.last_total = std::move(total_text);
    }

    const nlohmann::json* usage = member(*info, "last_token_usage");
    if (usage == nullptr || !usage->is_object())
        return std::nullopt;

    const nlohmann::json* timestamp = member(value, "timestamp");
    const auto t = json_time_to_ms(timestamp != nullptr ? *timestamp : nlohmann::json());
    if (!t)
        return std::nullopt;

    model::UsageRecord record;
    record.agent = model::AgentId::codex;
    record.t = *t;
    record.input = number_member(*usage, "input_tokens");
    record.output = number_member(*usage, "output_tokens");
    record.cached = number_member(*usage, "cached_input_tokens");
    record.model = entry.model ? *entry.model : entry.provider ? *entry.provider : "codex";
    record.project = entry.cwd ? display_path(strip_file_scheme(*entry.cwd)) : "codex";
    record.session = session_from_key(key);
    return record;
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
