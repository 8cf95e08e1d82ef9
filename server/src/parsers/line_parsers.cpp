// Line parsers of the built-in assistants.
#include "parsers/line_parsers.hpp"

namespace veloxa::parsers {

std::optional<model::UsageRecord> parse_usage_line(std::uint8_t, const nlohmann::json&, const std::filesystem::path&,
                                                   model::CodexMetaMap&, std::int64_t,
                                                   const std::vector<custom::CustomSource>&)
{
    return std::nullopt;
}

} // namespace veloxa::parsers
