#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>

namespace veloxa::services {

// Lines of the newest matched file that the probe examines, and the most bytes of it that are read.
inline constexpr std::size_t probe_max_lines = 400;
inline constexpr std::size_t probe_max_file_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t probe_max_sample_keys = 14;
inline constexpr std::size_t probe_sample_files = 5;

// The text members of the object `fields` of a request body (other members and types are left out).
std::map<std::string, std::string> fields_member(const nlohmann::json& body);

// Checks the path pattern of a would-be custom source (members `path`, `format`, `fields` of `body`) and,
// when it passes, probes what it matches: a report object with `ok` false and `error` (plus `covered` and
// `owner` when a known source already counts the path), or `ok` true with the probe's figures and sample.
// Writes nothing. Blocks on the file system: run it on the pool for blocking work.
nlohmann::json check_custom_source(const nlohmann::json& body);

} // namespace veloxa::services
