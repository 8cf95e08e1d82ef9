#pragma once

#include <string>
#include <vector>

namespace veloxa::model {

// One thing for discovery to look for: a product name, the places where its usage data may lie (absolute or
// `~/` paths, possibly with wildcards) and a free note. Nothing here is validated; the path rules belong to
// the custom-source check.
struct RegEntry {
    std::string name;
    std::vector<std::string> paths;
    std::string note;

    bool operator==(const RegEntry&) const = default;
};

} // namespace veloxa::model
