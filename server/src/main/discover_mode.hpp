#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace veloxa::main {

enum class DiscoverView { plain, blind };

// The JSON form of the discovery report: `blind`, `covered_prefixes` and `groups`, indented by two spaces,
// with a final line break.
std::string discover_report_json(DiscoverView view, const std::vector<std::string>& covered_prefixes,
                                 const std::vector<nlohmann::json>& groups);

// The text form: a heading with the number of groups, then one aligned line per group.
std::string discover_report_text(DiscoverView view, const std::vector<nlohmann::json>& groups);

// One group's line of the text form, without its line break.
std::string discover_group_line(const nlohmann::json& group);

// `--discover`: runs discovery without adding anything (or, blind, the content scan alone) and writes the
// report to standard output. Returns false when standard output could not be written.
bool run_discover(DiscoverView view, bool json);

} // namespace veloxa::main
