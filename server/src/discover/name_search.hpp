#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::discover {

// What a search by product name found: the existing paths that the name's forms point to, and the names
// learned from installed applications.
struct NameSearch {
    std::vector<std::string> checked;
    std::vector<std::string> derived_names;
};

// The forms of a (trimmed) name that the directory templates are filled with, before learned names.
std::vector<std::string> name_variants(std::string_view name);

// Names learned from the desktop entries of installed applications whose file name contains `given`
// (lower-cased, compared with the lower-cased file name; every entry when `given` is empty): each entry's id,
// Name and StartupWMClass, each followed by its text after the last ".".
std::vector<std::string> names_from_applications(std::string_view given,
                                                 const std::vector<std::filesystem::path>& application_dirs);

// The folders that hold desktop entries: $XDG_DATA_HOME/applications, then those of $XDG_DATA_DIRS.
std::vector<std::filesystem::path> application_dirs();

// Lists the existing directories (or files) that the name's forms point to under the home folder.
NameSearch search_by_name(std::string_view name);

// Samples every path of the search and reports the best groups: a JSON object with `name`, `builtin`,
// `derived_names`, `checked`, `candidates` (at most five) and `best`.
nlohmann::json find_source_by_name(std::string_view name);
nlohmann::json find_source_by_name(std::string_view name, const NameSearch& search);

// Whether a trimmed name is one of the built-in assistants, or the first word of one (ASCII case ignored).
bool is_builtin_name(std::string_view trimmed_name);

} // namespace veloxa::discover
