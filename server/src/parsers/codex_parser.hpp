#pragma once

#include "model/reader_state.hpp"
#include "model/usage_record.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace veloxa::parsers {

// One line of a Codex rollout. Updates the file's entry under `key` in `meta` (creating it) from session
// headers, turn contexts, state and settings events; a "token_count" event gives a record of its turn.
std::optional<model::UsageRecord> parse_codex_line(const nlohmann::json& value, std::string_view key,
                                                   model::CodexMetaMap& meta);

// What identifies a "token_count" event: its running total and its last turn's usage, as compact JSON. A
// forked or spawned rollout replays its parents' events with both unchanged, while its own events carry a
// total that runs on from theirs. None for other lines and for events that lack either.
std::optional<std::string> token_count_identity(const nlohmann::json& value);

} // namespace veloxa::parsers
