#pragma once

#include "custom/custom_sources.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace veloxa::parsers {

// Turns one parsed transcript line of source `source_id` into at most one usage record: the built-in
// assistants each by their own parser, Codex through the rollout parser, ids 10 and up through the custom
// parser with entry `source_id - 10` of `custom_sources` when that entry is enabled. `meta` carries the
// Codex and pi per-file metadata and is changed in place; `mtime_ms` is the file's modification time.
std::optional<model::UsageRecord> parse_usage_line(std::uint8_t source_id, const nlohmann::json& value,
                                                   const std::filesystem::path& path,
                                                   model::CodexMetaMap& meta, std::int64_t mtime_ms,
                                                   const std::vector<custom::CustomSource>& custom_sources);

} // namespace veloxa::parsers
