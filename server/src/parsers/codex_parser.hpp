#pragma once

#include "model/reader_state.hpp"
#include "model/usage_record.hpp"
#include "parsers/json_line_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::parsers {

// What one rollout line says on its own, before the lines ahead of it are known. `parse_codex_line` is
// `read_codex_line`, then `apply_codex_line` against the file's metadata; a long rollout's lines can so be
// read apart and applied in order. Kept small: a long rollout's pieces hold one per line that passed the
// reader's prefilter.
struct CodexLine {
    // The texts a line may name; few lines name any.
    enum class Text : std::uint8_t {
        header_cwd,      // a session header's working directory
        header_provider, // its model provider
        header_model,    // its model
        forked_from,     // the thread it was forked from
        spawned_by,      // the thread that spawned it
        turn_model,      // a turn context's model
        state_model,     // a world state's model
        settings_model,  // a "thread_settings_applied" event's model
    };
    enum class Event : std::uint8_t { none, thread_settings, token_count, other }; // the payload's type

    bool object = false; // the line is an object; no other line says anything
    bool header = false; // a session header
    Event event = Event::none;
    // A token count: whether it has `info`, and whether its last turn's usage is an object, with that usage,
    // the line's time and the compact JSON of its running total.
    bool info = false;
    bool usage = false;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cached = 0;
    std::optional<std::int64_t> t;
    std::optional<std::string> total;
    std::vector<std::pair<Text, std::string>> texts;

    const std::string* text(Text which) const;
};

// The members of a rollout line that the rollout parser and `token_count_identity` read, as a filter for
// `parse_json_line`: a line read with it gives what the whole line gives.
std::span<const MemberFilter> codex_line_members();

// `identity`, when given, receives what `token_count_identity` gives for the line.
CodexLine read_codex_line(const nlohmann::json& value, std::optional<std::string>* identity = nullptr);

// Applies one line to the file's entry under `key` in `meta` (creating it); a token count that counts gives
// the record of its turn.
std::optional<model::UsageRecord> apply_codex_line(const CodexLine& line, std::string_view key,
                                                   model::CarriedMetaMap& meta);

// The same, with the file's entry found (or made) already.
std::optional<model::UsageRecord> apply_codex_line(const CodexLine& line, std::string_view key,
                                                   model::CarriedMeta& entry);

// One line of a Codex rollout. Updates the file's entry under `key` in `meta` (creating it) from session
// headers, turn contexts, state and settings events; a "token_count" event gives a record of its turn.
std::optional<model::UsageRecord> parse_codex_line(const nlohmann::json& value, std::string_view key,
                                                   model::CarriedMetaMap& meta);

// What identifies a "token_count" event: its running total and its last turn's usage, as compact JSON. A
// forked or spawned rollout replays its parents' events with both unchanged, while its own events carry a
// total that runs on from theirs. None for other lines and for events that lack either.
std::optional<std::string> token_count_identity(const nlohmann::json& value);

} // namespace veloxa::parsers
