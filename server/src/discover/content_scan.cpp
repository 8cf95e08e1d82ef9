// The widest tier of discovery: usage data found by content alone in the folders under the home folder
// where tools commonly keep logs and state, whatever the tool is called. Each root is walked by the
// candidate scan with a share of one overall budget; a file is reported once, under the first root that
// found it, and groups below a directory that is already counted are marked covered.
#include "discover/content_scan.hpp"

#include "discover/candidate_scan.hpp"
#include "discover/known_roots.hpp"
#include "discover/orderings.hpp"
#include "model/env.hpp"
#include "model/utf8.hpp"
#include "parsers/parse_helpers.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

namespace veloxa::discover {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The hidden folders of the home folder (links to folders included) that a blind scan adds as roots.
std::vector<std::string> hidden_home_folders(const std::string& home)
{
    std::vector<std::string> folders;
    if (home.empty())
        return folders;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(home.c_str()));
    if (!dir)
        return folders;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..")
            continue;
        std::string name = model::utf8_lossy(raw);
        if (name.empty() || !name.starts_with('.') || is_walk_skip_name(name))
            continue;
        std::string path = home + "/" + std::string(raw);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.push_back(std::move(path));
    }
    return folders;
}

} // namespace

std::uint64_t content_scan_budget(std::size_t root_count)
{
    std::uint64_t share = content_scan_total_budget / std::max<std::size_t>(root_count, 1);
    return std::max(share, content_scan_min_root_budget);
}

std::vector<nlohmann::json> content_scan(ScanMode mode)
{
    const std::string home = model::home_dir();
    std::vector<std::string> roots;
    for (std::string_view rel : CONTENT_ROOTS)
        roots.push_back(home + "/" + std::string(rel));
    if (mode == ScanMode::blind) {
        for (auto& folder : hidden_home_folders(home))
            roots.push_back(std::move(folder));
    }
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    const std::uint64_t budget = content_scan_budget(roots.size());

    std::vector<KnownRoot> known;
    if (mode == ScanMode::normal)
        known = known_source_roots();

    std::set<std::string> seen;
    std::vector<nlohmann::json> groups;
    for (const auto& root : roots) {
        for (auto& group : scan_dir_candidates(root, budget)) {
            if (!seen.insert(group.example).second)
                continue;
            bool covered = std::any_of(known.begin(), known.end(), [&](const KnownRoot& k) {
                return std::string_view(group.example).starts_with(k.root);
            });
            groups.push_back({{"group", std::move(group.name)},
                              {"files", group.files},
                              {"lines", group.lines},
                              {"bytes", group.bytes},
                              {"sample", std::move(group.sample)},
                              {"example", parsers::home_to_tilde(group.example)},
                              {"location", parsers::home_to_tilde(root)},
                              {"covered", covered}});
        }
    }
    sort_sources_by_lines_desc(groups);
    return groups;
}

} // namespace veloxa::discover
