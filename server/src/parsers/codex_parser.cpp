// Codex rollout parser.
#include "parsers/codex_parser.hpp"

namespace veloxa::parsers {

std::optional<model::UsageRecord> parse_codex_line(const nlohmann::json&, std::string_view key,
                                                   model::CodexMetaMap& meta)
{
    meta.try_emplace(std::string(key));
    return std::nullopt;
}

} // namespace veloxa::parsers
