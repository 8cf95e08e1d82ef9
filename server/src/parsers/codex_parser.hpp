#pragma once

#include "model/reader_state.hpp"
#include "model/usage_record.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace veloxa::parsers {

// One line of a Codex rollout. Updates the file's entry under `key` in `meta` (creating it) from session
// headers, turn contexts, state and settings events; a "token_count" event gives a record of its turn.
std::optional<model::UsageRecord> parse_codex_line(const nlohmann::json& value, std::string_view key,
                                                   model::CodexMetaMap& meta);

} // namespace veloxa::parsers
