#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace veloxa::discover {

// One group of usage files found by a directory walk: files with the same group name, their parsed sample
// lines and sizes summed.
struct CandidateGroup {
    std::string name;
    nlohmann::json sample; // null, or {cached, input, output} of the group's first parsed line
    std::uint64_t files = 0;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0; // whole file sizes, not the part read
    std::string example;     // path of the group's first file
};

} // namespace veloxa::discover
