// The transcripts as the previous passes saw them, kept true by inotify. Every folder that a pattern's
// match looked into, and the folder of every file it found, is watched: a created, deleted or renamed entry
// makes the pattern list again, a write or touch of a file makes its status be taken again, and a queue
// overflow or a lost watch trusts nothing until it was looked at afresh. A pattern that looked into a
// folder that could not be watched lists again at every pass. A folder it opened by name, or a path it found
// missing, is watched for through the folder that holds it, for that one name, when a folder of the listing
// tells that holder's own moves; where it cannot be (the watch limit, a link, a file system without
// notifications), it is looked at again at every pass (one call), since nothing else notifies its creation.
#include "ingest/transcript_watch.hpp"

#include "model/file_io.hpp"
#include "model/glob.hpp"
#include "model/parallel.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace veloxa::ingest {

namespace {

constexpr std::uint32_t folder_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t entry_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t folder_gone_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr std::size_t event_buffer_bytes = 64 * 1024;
// Status calls are spread over threads in runs of this many files, watch calls in runs of this many folders.
constexpr std::size_t statuses_per_run = 64;
constexpr std::size_t watches_per_run = 32;
// How many folders at most stand between a folder opened by name (or a missing path) and the nearest folder
// of its match's listing, for its holders' watches to tell of it: Qwen's `chats/archive` has two.
constexpr std::size_t max_folders_above = 3;

// File systems whose changes made elsewhere (another machine, a user-space server) are not notified here.
bool is_remote_file_system(const std::string& folder)
{
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0)
        return true; // unknown: do not trust it
    switch (static_cast<unsigned long>(info.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case V9FS_MAGIC:
        return true;
    default:
        return false;
    }
}

std::string_view parent_view(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string parent_of(const std::string& path) { return std::string(parent_view(path)); }

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `path` is a folder itself, not a link to one: a link's target could be replaced unnotified.
bool is_own_folder(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether nothing stands at `path`: neither a folder nor a file, nor a link (whose target may appear).
bool is_absent(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

std::string join(const std::string& folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    path += name;
    return path;
}

const char* folder_text(const std::string& folder) { return folder.empty() ? "." : folder.c_str(); }

FileFacts facts_of(const struct stat& status)
{
    FileFacts facts;
    facts.size = static_cast<std::int64_t>(status.st_size);
    if (status.st_mtim.tv_sec >= 0)
        facts.mtime_ms = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    facts.device = static_cast<std::uint64_t>(status.st_dev);
    facts.inode = static_cast<std::uint64_t>(status.st_ino);
    return facts;
}

} // namespace

std::optional<FileFacts> file_facts(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return facts_of(status);
}

namespace {

model::PathFolder::At path_at(model::PathFolder& folders, const std::vector<std::string>& paths, std::size_t k)
{
    return folders.at(paths[k]);
}

model::PathFolder::At path_at(model::PathFolder& folders, const model::PathList& paths, std::size_t k)
{
    return folders.at(paths.c_str(k), paths[k].size());
}

template <typename Paths>
std::vector<std::optional<FileFacts>> facts_of_each(const Paths& paths)
{
    // Each run of paths looked up from their folders, which the paths of a run mostly share.
    std::vector<std::optional<FileFacts>> facts(paths.size());
    const std::size_t runs = (paths.size() + statuses_per_run - 1) / statuses_per_run;
    model::for_each_index(runs, 1, [&](std::size_t run) {
        model::PathFolder folders;
        for (std::size_t k = run * statuses_per_run; k < std::min(paths.size(), (run + 1) * statuses_per_run); ++k) {
            const model::PathFolder::At at = path_at(folders, paths, k);
            struct stat status {};
            if (::fstatat(at.folder, at.name, &status, 0) == 0)
                facts[k] = facts_of(status);
        }
    });
    return facts;
}

} // namespace

std::vector<std::optional<FileFacts>> file_facts(const std::vector<std::string>& paths)
{
    return facts_of_each(paths);
}

namespace {

// Copies of `texts` made on this thread. A string made on another thread lives in that thread's allocator
// arena: kept for long (a watch keeps every listing until the next), it pins that arena's memory around it,
// and as every listing of a pattern walked on other threads leaves its strings in some arena, the arenas'
// memory would grow with every listing. Copies live in the memory of the thread that keeps them.
std::vector<std::string> copied_here(const std::vector<std::string>& texts)
{
    return std::vector<std::string>(texts.begin(), texts.end());
}

// Walks the matches of `patterns`, then hands each walk to `take` in order; true when walks ran on other
// threads. Each match walks its first levels here; then the walks below the folders found there, of every
// pattern, go side by side, on as many threads as there are patterns (up to eight): one pattern's alone on
// this one. A folder that several patterns list is read once.
template <typename Take>
bool walk_in_parallel(const std::vector<std::string>& patterns, Take take)
{
    auto listings = std::make_unique<model::FolderListings>();
    std::vector<model::GlobWalk> walks;
    walks.reserve(patterns.size());
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (const std::string& pattern : patterns) {
        const model::GlobWalk& walk = walks.emplace_back(pattern, listings.get());
        for (std::size_t part = 0; part < walk.parts(); ++part)
            parts.emplace_back(walks.size() - 1, part);
    }
    const std::size_t runs = std::max<std::size_t>(patterns.size(), 1);
    const std::size_t run = std::max<std::size_t>((parts.size() + runs - 1) / runs, 1);
    model::for_each_index(parts.size(), run, [&](std::size_t k) { walks[parts[k].first].walk(parts[k].second); });
    for (model::GlobWalk& walk : walks)
        take(walk);
    return parts.size() > run;
}

} // namespace

std::vector<std::vector<std::string>> glob_in_parallel(const std::vector<std::string>& patterns)
{
    std::vector<std::vector<std::string>> found;
    found.reserve(patterns.size());
    walk_in_parallel(patterns, [&](model::GlobWalk& walk) { found.push_back(walk.take()); });
    return found;
}

std::vector<model::PathList> glob_in_parallel(const std::vector<std::string>& patterns,
                                              std::vector<model::GlobTrace>& traces)
{
    std::vector<model::PathList> found;
    found.reserve(patterns.size());
    traces.clear();
    traces.reserve(patterns.size());
    const bool walked_elsewhere = walk_in_parallel(patterns, [&](model::GlobWalk& walk) {
        model::GlobTrace trace;
        found.emplace_back(walk.take(&trace));
        traces.push_back({copied_here(trace.listed), copied_here(trace.missing)});
    });
    if (walked_elsewhere) {
        // Nothing the walk threads made is held any more, but their arenas keep it as small freed pieces,
        // pages that only those threads would use again: give them back before the watch holds its listings.
        ::malloc_trim(0);
    }
    return found;
}

// What one look at a path found: the entry itself, and what it leads to when it is a symbolic link.
struct TranscriptWatch::Look {
    bool found = false;
    bool link = false;
    struct stat status {};

    explicit Look(const std::string& path) : Look(model::PathFolder::At{AT_FDCWD, path.c_str()}) {}

    explicit Look(model::PathFolder::At at)
    {
        found = ::fstatat(at.folder, at.name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        link = found && S_ISLNK(status.st_mode);
        if (link && ::fstatat(at.folder, at.name, &status, 0) != 0)
            found = false;
    }
};

TranscriptWatch::TranscriptWatch(Limits limits)
    : limits_(limits)
    , fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
}

void TranscriptWatch::begin_pass()
{
    structure_changed_ = false;
    changed_ = false;
    walk_settled_ = notifying();
    // Also after a pass that ended before `end_pass`: nothing it listed is taken for this pass's listing.
    for (auto& [text, pattern] : patterns_) {
        pattern.used = false;
        pattern.listed_ahead.reset();
    }
    if (!fd_)
        return;
    take_events();
    const auto now = std::chrono::steady_clock::now();
    if (now - refreshed_ >= limits_.refresh_interval) {
        refreshed_ = now;
        trust_nothing();
    }
}

bool TranscriptWatch::unchanged(const PassPatterns& patterns, std::uint64_t offsets_version)
{
    if (!fd_ || !settled_ || changed_ || offsets_version != last_offsets_version_ || patterns != last_patterns_)
        return false;
    return std::none_of(patterns_.begin(), patterns_.end(),
                        [](const auto& entry) { return moved_or_appeared(entry.second); });
}

bool TranscriptWatch::moved_or_appeared(const Pattern& pattern)
{
    // Nothing notifies the creation of what was missing, nor the rename of a folder above the watched ones.
    for (const std::string& path : pattern.missing)
        if (::access(folder_text(path), F_OK) == 0)
            return true;
    for (const auto& [path, facts] : pattern.tops) {
        std::optional<FileFacts> now = file_facts(folder_text(path));
        if (!now || now->device != facts.device || now->inode != facts.inode)
            return true;
    }
    return false;
}

void TranscriptWatch::trust_nothing()
{
    changed_ = true;
    ++epoch_;
    for (auto& [text, pattern] : patterns_)
        pattern.stale = true;
}

template <typename Visit>
void TranscriptWatch::for_each_folder(const WatchedFolders& folders, Visit visit)
{
    if (folders.first != nullptr)
        visit(*folders.first);
    for (FolderEntry* folder : folders.more)
        visit(*folder);
}

bool TranscriptWatch::drop_folder(WatchedFolders& folders, const FolderEntry* folder)
{
    if (folders.first == folder) {
        folders.first = nullptr;
        if (!folders.more.empty()) {
            folders.first = folders.more.back();
            folders.more.pop_back();
        }
    } else {
        std::erase(folders.more, folder);
    }
    return folders.first == nullptr;
}

void TranscriptWatch::take_events()
{
    alignas(inotify_event) std::array<char, event_buffer_bytes> buffer;
    for (;;) {
        ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return; // nothing more (EAGAIN), or the descriptor failed: the next pass tries again
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            std::string_view name(buffer.data() + at + sizeof event, event.len);
            name = name.substr(0, name.find('\0'));
            at += sizeof event + event.len;

            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                trust_nothing(); // events were lost
                continue;
            }
            auto watched = folders_of_watch_.find(event.wd);
            if (watched == folders_of_watch_.end())
                continue; // a watch already forgotten
            if ((event.mask & folder_gone_events) != 0) {
                forget_watch(event.wd);
                continue;
            }
            for_each_folder(watched->second, [&](FolderEntry& folder) {
                if ((event.mask & entry_events) != 0)
                    mark_patterns_stale(folder.second, name);
                if (!name.empty()) {
                    if (auto* file = files_.find(join(folder.first, name))) {
                        file->value.trusted = false;
                        changed_ = true;
                    }
                }
            });
        }
    }
}

void TranscriptWatch::forget_watch(int wd)
{
    auto watched = folders_of_watch_.find(wd);
    if (watched == folders_of_watch_.end())
        return;
    changed_ = true;
    for_each_folder(watched->second, [&](FolderEntry& folder) {
        mark_patterns_stale(folder.second);
        folder.second.wd = -1;
        ++folder.second.generation;
    });
    folders_of_watch_.erase(watched);
    ::inotify_rm_watch(fd_.get(), wd); // fails harmlessly when the kernel already dropped it
    --watched_;
}

void TranscriptWatch::mark_patterns_stale(const Folder& folder, std::optional<std::string_view> entry)
{
    for (const Listener& listener : folder.listeners) {
        if (listener.name == nullptr || !entry || *entry == *listener.name) {
            listener.pattern->stale = true;
            changed_ = true;
        }
    }
}

std::vector<int> TranscriptWatch::ask_watches(const std::vector<std::string>& folders) const
{
    std::vector<int> asked(folders.size(), not_asked);
    // Past the limit, each folder is asked for in turn, so that the watches end where the limit says.
    if (watched_ + folders.size() > limits_.max_folders)
        return asked;
    model::for_each_index(folders.size(), watches_per_run, [&](std::size_t k) {
        const auto known = folders_.find(folders[k]);
        if (known != folders_.end() && known->second.wd >= 0)
            return;
        const char* folder = folder_text(folders[k]);
        asked[k] = is_remote_file_system(folder) ? -1 : ::inotify_add_watch(fd_.get(), folder, folder_events);
    });
    return asked;
}

bool TranscriptWatch::watch_folder(FolderEntry& entry, Pattern& pattern, bool& added, std::uint64_t listed_at,
                                   int asked, const std::string* name)
{
    const std::string& path = entry.first;
    Folder& folder = entry.second;
    const Listener listener{&pattern, name};
    if (std::find(folder.listeners.begin(), folder.listeners.end(), listener) == folder.listeners.end())
        folder.listeners.push_back(listener);
    if (folder.wd >= 0) {
        // Watched by another pattern, maybe only since this one's listing.
        added = added || folder.watched_since > listed_at;
        return true;
    }
    if (asked == not_asked && (watched_ >= limits_.max_folders || is_remote_file_system(folder_text(path))))
        return false;
    int wd = asked == not_asked ? ::inotify_add_watch(fd_.get(), folder_text(path), folder_events) : asked;
    if (wd < 0)
        return false; // the watch limit, or no longer a folder: listed again next time
    WatchedFolders& paths = folders_of_watch_[wd];
    if (paths.first == nullptr) {
        paths.first = &entry;
        ++watched_;
    } else {
        paths.more.push_back(&entry);
    }
    folder.wd = wd;
    ++folder.generation;
    folder.watched_since = ++watch_clock_;
    added = true;
    return true;
}

bool TranscriptWatch::watch_above(const std::vector<std::string>& listed, const std::string& path, bool present,
                                  Pattern& pattern, bool& added, std::uint64_t listed_at,
                                  std::vector<FolderEntry*>& watched)
{
    // The folders from the one holding `path` up to the nearest folder of the listing, each with the name of
    // the entry below it: that folder's watch tells the topmost one's moves, each one's watch the next's.
    std::vector<std::pair<std::string, std::string>> chain;
    std::string below = path;
    for (;;) {
        std::string folder = parent_of(below);
        if (folder.empty() || folder == below)
            return false;
        if (std::binary_search(listed.begin(), listed.end(), folder)) {
            const auto top = folders_.find(folder);
            if (top == folders_.end() || top->second.wd < 0)
                return false;
            break;
        }
        if (chain.size() == max_folders_above)
            return false;
        chain.emplace_back(folder, name_of(below));
        below = std::move(folder);
    }
    // A link where a folder was opened could lead elsewhere unnotified, and a missing folder that is there
    // after all (unreadable, not a folder) could change unnotified.
    if (present ? !is_own_folder(path) : !is_absent(path))
        return false;
    if (chain.empty())
        return true; // the listing's own folder holds it: any entry there tells the pattern already
    for (const auto& [path_above, name_below] : chain) {
        const std::string* name = &*names_.insert(name_below).first;
        const auto known = folders_.find(path_above);
        const bool listening = known != folders_.end() && known->second.wd >= 0 &&
                               std::find(known->second.listeners.begin(), known->second.listeners.end(),
                                         Listener{&pattern, name}) != known->second.listeners.end();
        if (!listening && !is_own_folder(path_above))
            return false;
        FolderEntry& folder = folder_at(path_above);
        watched.push_back(&folder); // held by the pattern even when it cannot be watched, as its listing's
        if (!watch_folder(folder, pattern, added, listed_at, not_asked, name))
            return false; // the watch limit: what was watched so far only tells more than needed
    }
    return true;
}

void TranscriptWatch::list_ahead(const std::vector<std::string>& texts)
{
    std::vector<std::pair<const std::string*, Pattern*>> afresh;
    for (const std::string& text : texts) {
        Pattern& pattern = patterns_[text];
        if (pattern.stale && !pattern.listed_ahead) {
            pattern.listed_ahead.emplace();
            afresh.emplace_back(&text, &pattern);
        }
    }
    std::vector<std::string> listed;
    for (const auto& [text, pattern] : afresh)
        listed.push_back(*text);
    std::vector<model::GlobTrace> traces;
    const std::uint64_t listed_at = watch_clock_;
    std::vector<model::PathList> found = glob_in_parallel(listed, traces);
    for (std::size_t k = 0; k < afresh.size(); ++k)
        *afresh[k].second->listed_ahead = {std::move(found[k]), std::move(traces[k]), listed_at};
}

const model::PathList& TranscriptWatch::paths(const std::string& text)
{
    Pattern& pattern = patterns_[text];
    if (pattern.used)
        return pattern.paths; // listed once a pass: what the pass holds of its paths stays valid
    pattern.used = true;
    if (!pattern.stale)
        pattern.stale = moved_or_appeared(pattern);
    if (!pattern.stale)
        return pattern.paths;

    structure_changed_ = true;
    model::GlobTrace trace;
    std::uint64_t listed_at = watch_clock_;
    if (pattern.listed_ahead) {
        take_listing(pattern, std::move(pattern.listed_ahead->paths));
        trace = std::move(pattern.listed_ahead->trace);
        listed_at = pattern.listed_ahead->watch_clock;
        pattern.listed_ahead.reset();
    } else {
        take_listing(pattern, model::PathList(model::glob_paths(text, trace)));
    }
    if (!fd_) {
        pattern.folders.clear();
        walk_settled_ = false;
        return pattern.paths;
    }
    // A folder's files lie side by side in the listing: its path is added once for them, not once each.
    std::optional<std::string_view> previous;
    for (const std::string_view path : pattern.paths) {
        const std::string_view folder = parent_view(path);
        if (folder != previous) {
            trace.listed.emplace_back(folder);
            previous = folder;
        }
    }
    std::sort(trace.listed.begin(), trace.listed.end());
    trace.listed.erase(std::unique(trace.listed.begin(), trace.listed.end()), trace.listed.end());
    bool all_watched = true;
    bool added = false;
    const std::vector<int> asked = ask_watches(trace.listed);
    pattern.folders.clear();
    pattern.folders.reserve(trace.listed.size());
    for (std::size_t k = 0; k < trace.listed.size(); ++k) {
        FolderEntry& folder = folder_at(trace.listed[k]);
        pattern.folders.push_back(&folder);
        all_watched = watch_folder(folder, pattern, added, listed_at, asked[k]) && all_watched;
    }
    // The folders it opened by name and the paths it found missing: told by the watches of the folders
    // that hold them where those can be had, else looked at at every pass.
    std::vector<FolderEntry*> above;
    pattern.tops.clear();
    pattern.missing.clear();
    for (const std::string& folder : trace.listed) {
        if (std::binary_search(trace.listed.begin(), trace.listed.end(), parent_of(folder)))
            continue;
        if (watch_above(trace.listed, folder, true, pattern, added, listed_at, above))
            continue;
        if (std::optional<FileFacts> facts = file_facts(folder_text(folder)))
            pattern.tops.emplace_back(folder, *facts);
        else
            all_watched = false; // gone already
    }
    for (std::string& path : trace.missing)
        if (!watch_above(trace.listed, path, false, pattern, added, listed_at, above))
            pattern.missing.push_back(std::move(path));
    std::sort(above.begin(), above.end());
    above.erase(std::unique(above.begin(), above.end()), above.end());
    pattern.folders.insert(pattern.folders.end(), above.begin(), above.end());
    pattern.folders.shrink_to_fit();
    // A folder watched only now may have changed between its listing and its watch: list once more.
    pattern.stale = !all_watched || added;
    walk_settled_ = walk_settled_ && !pattern.stale;
    return pattern.paths;
}

void TranscriptWatch::take_listing(Pattern& pattern, model::PathList paths)
{
    model::PathList old = std::exchange(pattern.paths, std::move(paths));
    if (files_.empty())
        return;
    for (const std::string_view path : pattern.paths)
        if (auto* known = files_.find(path))
            known->key = path;
    // The files that only the old listing named: gone from the folder, or held by a pattern that looks at
    // them afresh at its next turn.
    for (const std::string_view path : old)
        if (const auto* known = files_.find(path); known != nullptr && known->key.data() == path.data())
            files_.erase(path);
}

const FileFacts* TranscriptWatch::vouched_facts(std::string_view path) const
{
    const auto* known = files_.find(path);
    return known != nullptr ? vouched_facts(known->value) : nullptr;
}

const FileFacts* TranscriptWatch::vouched_facts(const File& file) const
{
    if (file.trusted && file.epoch == epoch_ && file.folder != nullptr && file.folder->wd >= 0 &&
        file.folder->generation == file.folder_generation)
        return &file.facts;
    return nullptr;
}

std::optional<FileFacts> TranscriptWatch::status(const std::string& path)
{
    if (!fd_)
        return file_facts(path);
    if (const FileFacts* facts = vouched_facts(path))
        return *facts;
    return note_look(path, Look(path), false);
}

bool TranscriptWatch::listed_by_pattern(const model::PathList& paths) const
{
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const auto& entry) { return &entry.second.paths == &paths; });
}

std::vector<std::optional<FileFacts>> TranscriptWatch::statuses(const model::PathList& paths)
{
    if (!fd_)
        return facts_of_each(paths);
    std::vector<std::optional<FileFacts>> facts(paths.size());
    std::vector<std::size_t> unvouched;
    std::size_t unknown = 0;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const auto* known = files_.find(paths[k]);
        if (const FileFacts* vouched = known != nullptr ? vouched_facts(known->value) : nullptr) {
            facts[k] = *vouched;
        } else {
            unvouched.push_back(k);
            unknown += known == nullptr ? 1 : 0;
        }
    }
    // Each run of paths looked up from their folders, which the paths of a run mostly share.
    std::vector<std::optional<Look>> looks(unvouched.size());
    const std::size_t runs = (unvouched.size() + statuses_per_run - 1) / statuses_per_run;
    model::for_each_index(runs, 1, [&](std::size_t run) {
        model::PathFolder folders;
        for (std::size_t n = run * statuses_per_run; n < std::min(unvouched.size(), (run + 1) * statuses_per_run); ++n)
            looks[n].emplace(path_at(folders, paths, unvouched[n]));
    });
    const bool keep = listed_by_pattern(paths);
    if (keep)
        files_.reserve(files_.size() + unknown);
    FolderOf holder;
    for (std::size_t n = 0; n < unvouched.size(); ++n)
        facts[unvouched[n]] = note_look(paths[unvouched[n]], *looks[n], keep, &holder);
    return facts;
}

const TranscriptWatch::Folder* TranscriptWatch::folder_of(std::string_view path, FolderOf& last) const
{
    const std::string_view parent = parent_view(path);
    if (!last.known || parent != last.path) {
        const auto folder = folders_.find(std::string(parent));
        last = {parent, folder != folders_.end() ? &folder->second : nullptr, true};
    }
    return last.folder;
}

std::optional<FileFacts> TranscriptWatch::note_look(std::string_view path, const Look& look, bool keep,
                                                    FolderOf* last)
{
    const struct stat& status = look.status;
    const bool link = look.link;
    if (!look.found) {
        files_.erase(path);
        walk_settled_ = false; // listed but not there: nothing notifies its return
        return std::nullopt;
    }
    if (!keep) {
        walk_settled_ = false;
        return facts_of(status);
    }
    File& file = files_[path];
    file.facts = facts_of(status);
    FolderOf here;
    file.folder = folder_of(path, last ? *last : here);
    file.folder_generation = file.folder ? file.folder->generation : 0;
    file.epoch = epoch_;
    // A write through another name (a symbolic or a hard link) is notified to another folder.
    file.trusted = !link && S_ISREG(status.st_mode) && status.st_nlink == 1 && file.folder != nullptr &&
                   file.folder->wd >= 0;
    walk_settled_ = walk_settled_ && file.trusted;
    return file.facts;
}

void TranscriptWatch::end_pass(bool settled, PassPatterns patterns, std::uint64_t offsets_version,
                               std::int64_t newest_mtime_ms)
{
    settled_ = walk_settled_ && settled;
    last_patterns_ = std::move(patterns);
    last_offsets_version_ = offsets_version;
    newest_mtime_ms_ = newest_mtime_ms;
    std::unordered_set<const Pattern*> gone;
    for (auto it = patterns_.begin(); it != patterns_.end();) {
        it->second.listed_ahead.reset();
        if (!it->second.used) {
            structure_changed_ = true;
            gone.insert(&it->second);
            ++it;
        } else {
            it->second.used = false;
            ++it;
        }
    }
    if (!structure_changed_)
        return;
    // Keep only the folders and files that some pattern still holds, and the listeners of the patterns kept.
    std::unordered_set<const FolderEntry*> folders;
    std::unordered_set<std::string_view> files;
    for (const auto& [text, pattern] : patterns_) {
        if (gone.contains(&pattern))
            continue;
        folders.insert(pattern.folders.begin(), pattern.folders.end());
        files.insert(pattern.paths.begin(), pattern.paths.end());
    }
    // A file that a pattern going now and one kept both list takes the kept one's path as its key.
    files_.erase_if([&](auto& file) {
        const auto kept = files.find(file.key);
        if (kept == files.end())
            return true;
        file.key = *kept;
        return false;
    });
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (folders.contains(&*it)) {
            if (!gone.empty())
                std::erase_if(it->second.listeners,
                              [&](const Listener& listener) { return gone.contains(listener.pattern); });
            ++it;
            continue;
        }
        if (it->second.wd >= 0) {
            auto watched = folders_of_watch_.find(it->second.wd);
            if (watched != folders_of_watch_.end() && drop_folder(watched->second, &*it)) {
                ::inotify_rm_watch(fd_.get(), it->second.wd);
                folders_of_watch_.erase(watched);
                --watched_;
            }
        }
        it = folders_.erase(it);
    }
    std::erase_if(patterns_, [&](const auto& entry) { return gone.contains(&entry.second); });
}

} // namespace veloxa::ingest
