#pragma once

#include "model/usage_record.hpp"
#include "parsers/json_line_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace veloxa::parsers {

// An iFlow line of the 0.5 releases, written in Claude Code's shape: an "assistant" line whose
// `message.usage` holds `input_tokens` (cache included) and `output_tokens`. Interactive turns were written
// with both counts 0 and give nothing; a line without a time takes `mtime_ms`, the file's. Lines with a
// `tokens` object are the older shape, which `parse_usage_line` reads by its own rule.
std::optional<model::UsageRecord> parse_iflow_message_line(const nlohmann::json& value,
                                                           const std::filesystem::path& path, std::int64_t mtime_ms);

// The members of an iFlow line that either shape's rule reads, and its line id (`id`).
std::span<const MemberFilter> iflow_line_members();

} // namespace veloxa::parsers
