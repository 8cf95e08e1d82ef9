#pragma once

#include "model/custom_sources.hpp"
#include "model/usage_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veloxa::parsers {

// One line of a custom source: format "custom" reads the dotted paths of `fields`; every other format
// finds the counts with the token-count finder and the rest under common member names. Missing values
// fall back to the file's modification time, its name, or the source's name.
std::optional<model::UsageRecord> parse_custom_line(model::AgentId source_id, const nlohmann::json& value,
                                                    const std::filesystem::path& path, std::int64_t mtime_ms,
                                                    const model::CustomSource& source);

// The count at the dotted path stored under `key` in `fields`; 0 when there is none.
std::int64_t number_at_path(const std::map<std::string, std::string>& fields, const nlohmann::json& value,
                            std::string_view key);

// The first text member among `names`: on `value` itself, then on its `message`, then on its `meta`.
std::optional<std::string> first_string_member(const nlohmann::json& value,
                                               std::span<const std::string_view> names);

} // namespace veloxa::parsers
