#pragma once

#include "model/custom_sources.hpp"
#include "discover/known_roots.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::discover {

enum class DiscoveryMode {
    report, // only report what was found
    apply,  // also add every new, unclaimed find to the custom sources file
};

// One group that a tier found, before it is judged.
struct FoundGroup {
    std::string source_name; // the name a new source gets
    std::string group_name;
    std::uint64_t files = 0;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    nlohmann::json sample;
    std::string path; // an example file, "~/" allowed
    int tier = 1;
};

// The state of one discovery run.
struct DiscoveryRun {
    std::vector<KnownRoot> known;       // the known roots, extended by the run's own finds
    std::vector<std::string> known_lower; // their roots lower-cased, kept beside them
    std::set<std::string> seen;         // lower-cased example paths already handled
    model::CustomFile file;            // the sources file as loaded at the start, with this run's additions
    bool added_any = false;
    std::vector<nlohmann::json> result; // the DiscoveryGroup objects in the order reported
    std::vector<std::pair<std::size_t, std::string>> added; // result index and id of every source added
};

// The run's state at its start: the known roots and the custom sources file as they are now.
DiscoveryRun start_discovery_run();

// Judges one found group: drops it when its file was handled already, marks it claimed when a known root
// holds it, adds a new source for it in apply mode, and reports it.
void add_discovered_group(DiscoveryMode mode, DiscoveryRun& run, const FoundGroup& group);

// Ends a run: in apply mode, when sources were added, saves them into the sources file as it is by now
// (see discovery.cpp); a group whose source could not be saved reports `added` false, and also
// `no_agent_id` true when the file already held as many sources as can be read. The run's groups.
std::vector<nlohmann::json> finish_discovery_run(DiscoveryMode mode, DiscoveryRun& run);

// Finds usage data in three tiers (registry paths, search by name, content scan) and, in apply mode, adds
// the new finds to the custom sources file. The DiscoveryGroup objects in the order found.
std::vector<nlohmann::json> discover_sources(DiscoveryMode mode);

// The id of a source named `name`: lower-cased, every character but ASCII letters and digits as "-", outer
// dashes trimmed. May be empty.
std::string discovered_source_id(std::string_view name);

// The path pattern of a new source whose example file is `example` (an expanded path); the example's own
// text is escaped, so the pattern matches it and nothing that only looks like it.
std::string discovered_source_pattern(std::string_view example);

// The job of the discovery loop: a discovery run in apply mode, and one line per source it added.
std::vector<std::string> discovery_report_job();

// "[T<tier>] <name> ← <path> (<lines> 行)" for every group whose `added` is true.
std::vector<std::string> format_added_source_lines(const std::vector<nlohmann::json>& groups);

} // namespace veloxa::discover
