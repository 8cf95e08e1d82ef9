#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace veloxa::services {

// What a probe by name calls out to: the search by product name (it may throw, which counts as nothing
// found).
struct ProbeByNameSteps {
    std::function<nlohmann::json(std::string_view)> search;
};

// The pattern of a new source whose best find is the file `found`: one file, or the files of its folder
// whose name begins like it when the name ends in a counter or date. In "~/" form below the home folder;
// the found path's own text is escaped, so a "[", "*" or "?" in it matches only itself.
std::string pattern_from_found_file(std::string_view found);

// Searches the disk for a product's usage files by its name (`name` of `body`) and adds the best find as a
// custom source. The reply object: `ok` true with `id`, `added`, `checked`, `derived_names`, or `ok` false
// with `error` (and `builtin`, `probe` or `covered`, `owner`, `found`). Blocks: run it on the pool.
nlohmann::json probe_named_source(const nlohmann::json& body, const ProbeByNameSteps& steps);

// "cannot write config: " and the error's text, with its number for a system error.
std::string cannot_write_config(const std::error_code& error);

// The refusal of a change when the sources file is there and cannot be read: the file, the error's text
// and that nothing was changed.
std::string cannot_read_config(const std::error_code& error);

} // namespace veloxa::services
