// Parsing helpers.
#include "parsers/parse_helpers.hpp"

namespace veloxa::parsers {

std::optional<nlohmann::json> parse_json_line(std::string_view) { return std::nullopt; }
std::optional<std::int64_t> json_time_to_ms(const nlohmann::json&) { return std::nullopt; }
std::optional<std::int64_t> count_of(const nlohmann::json&) { return std::nullopt; }
std::optional<std::int64_t> strict_count_of(const nlohmann::json&) { return std::nullopt; }
std::int64_t alias_count(const nlohmann::json&, std::initializer_list<std::string_view>) { return 0; }
std::int64_t number_member(const nlohmann::json&, std::string_view) { return 0; }
const std::string* string_member(const nlohmann::json&, std::string_view) { return nullptr; }
const nlohmann::json* member(const nlohmann::json&, std::string_view) { return nullptr; }
std::string short_session_key(std::string_view text) { return std::string(text); }
std::string display_path(std::string_view path) { return std::string(path); }
std::string home_to_tilde(std::string_view text) { return std::string(text); }
std::string_view strip_file_scheme(std::string_view text) { return text; }
std::string_view trim_jsonl_suffix(std::string_view text) { return text; }
std::optional<std::size_t> find_workbuddy_marker(std::string_view) { return std::nullopt; }

} // namespace veloxa::parsers
