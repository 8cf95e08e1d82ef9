// Custom-source line parser.
#include "parsers/custom_parser.hpp"

namespace veloxa::parsers {

std::optional<model::UsageRecord> parse_custom_line(std::uint8_t, const nlohmann::json&, const std::filesystem::path&,
                                                    std::int64_t, const custom::CustomSource&)
{
    return std::nullopt;
}

std::int64_t number_at_path(const std::map<std::string, std::string>&, const nlohmann::json&, std::string_view)
{
    return 0;
}

std::optional<std::string> first_string_member(const nlohmann::json&, std::span<const std::string_view>)
{
    return std::nullopt;
}

} // namespace veloxa::parsers
