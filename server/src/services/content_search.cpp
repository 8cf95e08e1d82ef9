// Looks for files that may be token-usage logs, to offer as the path of a new custom source. The walk is
// cheap by construction: heavy and private folders are cut off by name, only small recent text files are
// opened, and of those only the first 8 KiB is read. Symbolic links are never followed.
#include "services/content_search.hpp"

#include "discover/known_roots.hpp"
#include "model/ascii.hpp"
#include "model/env.hpp"
#include "model/file_io.hpp"
#include "model/time_format.hpp"
#include "model/unicode_text.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace veloxa::services {

namespace {

// Walked last to first: `.cache` first, `Library/Application Support` last.
constexpr std::array<std::string_view, 6> search_roots = {
    "Library/Application Support", ".config", ".local/share", ".local/state", "Library/Logs", ".cache",
};

// Extensions are compared after ASCII lowering, so "Usage.LOG" matches "log".
constexpr std::array<std::string_view, 5> text_extensions = {"json", "jsonl", "ndjson", "log", "txt"};

// One candidate file; `score` is 3 for each usage marker in its head plus 2 for a hinting name.
// Hits are ordered by score, then by newest `mtime_ms`.
struct Hit {
    std::string path;
    std::int64_t mtime_ms = 0;
    int score = 0;
    std::uint64_t size = 0;
};

// The search roots start at depth 0. A folder is queued only while its parent's depth is below
// content_search_max_depth, so folders at that depth are listed but never descended into.
struct PendingDir {
    std::string path;
    int depth = 0;
};

// The skip lists are matched exactly. The privacy names, "microsoft" and "google" are compared
// after Unicode lowering, so "Google" and "GOOGLE" are skipped too.
bool skipped_by_name(const std::string& name)
{
    auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
    if (in(content_search_skip_names) || discover::is_walk_skip_name(name))
        return true;
    std::string lower = model::unicode_lower(name);
    return discover::is_privacy_name(lower) || lower == "microsoft" || lower == "google";
}

bool has_text_extension(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    // A leading dot alone is no extension: ".log" has none and is rejected.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    const std::string ext = model::ascii_lower(name.substr(dot + 1));
    return std::find(text_extensions.begin(), text_extensions.end(), ext) != text_extensions.end();
}

// The substrings are case-sensitive. A hint of 2 stays below the threshold of 3, so a name never
// makes a hit without at least one marker.
int name_hint(std::string_view name)
{
    bool hinted = name.find("session") != std::string_view::npos || name.find("usage") != std::string_view::npos ||
                  name.find("token") != std::string_view::npos;
    return hinted ? 2 : 0;
}

// Each marker counts once, however often it appears in the head.
int marker_count(std::string_view head)
{
    int count = 0;
    for (std::string_view marker : usage_markers)
        if (head.find(marker) != std::string_view::npos)
            ++count;
    return count;
}

std::int64_t mtime_ms_of(const struct stat& info)
{
    // Whole milliseconds: tv_sec 5 with tv_nsec 999'999'999 gives 5999.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// Replaces the first occurrence of `home` anywhere in the path, not only at its start: home
// "/home/a" turns "/home/a/x.log" into "~/x.log".
std::string tilde_home(const std::string& path, const std::string& home)
{
    if (home.empty())
        return path;
    std::size_t at = path.find(home);
    if (at == std::string::npos)
        return path;
    return path.substr(0, at) + "~" + path.substr(at + home.size());
}

} // namespace

nlohmann::json content_search(const std::string& home, std::int64_t now_ms)
{
    const std::int64_t cutoff = now_ms - content_search_max_age_ms;
    std::vector<PendingDir> stack;
    // When `home` is empty, the roots are relative to the current directory.
    for (std::string_view root : search_roots)
        stack.push_back({home.empty() ? std::string(root) : home + "/" + std::string(root), 0});

    std::uint64_t visited = 0;
    std::vector<Hit> hits;
    std::set<std::pair<dev_t, ino_t>> entered; // a bind mount can still make a cycle

    while (!stack.empty()) {
        // The limits are checked only between folders, so one large folder can carry `visited` and
        // `hits` past them.
        if (visited > content_search_max_visited || hits.size() > content_search_max_hits)
            break;
        PendingDir dir = std::move(stack.back());
        stack.pop_back();

        DIR* listing = ::opendir(dir.path.c_str());
        if (!listing)
            continue;
        struct stat dir_info {};
        // A folder is identified by device and inode of the opened handle, so a second path to the
        // same folder is skipped.
        if (::fstat(::dirfd(listing), &dir_info) != 0 || !entered.insert({dir_info.st_dev, dir_info.st_ino}).second) {
            ::closedir(listing);
            continue;
        }
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view raw = entry->d_name;
            if (raw == "." || raw == "..")
                continue;
            ++visited;
            // The lossy UTF-8 name feeds the filters. The raw bytes build `full`, which is the
            // path actually stat'ed and opened.
            std::string name = model::utf8_lossy(raw);
            if (skipped_by_name(name))
                continue;
            std::string full = dir.path + "/" + std::string(raw);
            std::string full_text = model::utf8_lossy(full);
            // This catches a "Caches" folder at any level above the entry, not only its own name.
            if (full_text.find("/Caches/") != std::string::npos)
                continue;
            struct stat info {};
            if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                if (dir.depth < content_search_max_depth)
                    stack.push_back({full, dir.depth + 1});
                continue;
            }
            auto size = static_cast<std::uint64_t>(info.st_size);
            // Empty files and files over the size cap are never opened.
            if (size < 1 || size > content_search_max_file_bytes)
                continue;
            if (!has_text_extension(name) || mtime_ms_of(info) < cutoff)
                continue;
            // An unreadable file gives an empty head, so its score is at most the name hint of 2
            // and it is never a hit.
            std::string head = model::read_regular_file_prefix(full, content_search_head_bytes).value_or("");
            // Two markers in "token_usage.jsonl" give 3*2+2 = 8. One marker in a plainly named
            // file gives 3, which just passes.
            int score = 3 * marker_count(model::utf8_lossy(head)) + name_hint(name);
            if (score >= 3)
                hits.push_back({full_text, mtime_ms_of(info), score, size});
        }
        ::closedir(listing);
    }

    // The sort is stable, so equal score and time keep their walk order.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (a.score != b.score)
            return a.score > b.score;
        return a.mtime_ms > b.mtime_ms;
    });
    nlohmann::json candidates = nlohmann::json::array();
    // Only the best content_search_results hits are reported.
    for (std::size_t i = 0; i < hits.size() && i < content_search_results; ++i)
        candidates.push_back({{"path", tilde_home(hits[i].path, home)},
                              {"score", hits[i].score},
                              {"size", hits[i].size},
                              {"mtime_ms", hits[i].mtime_ms}});
    // `visited` counts every directory entry seen, including those skipped by name.
    return {{"ok", true}, {"candidates", std::move(candidates)}, {"visited", visited}};
}

nlohmann::json content_search_job() { return content_search(model::home_dir(), model::now_ms()); }

} // namespace veloxa::services
