#pragma once

#include "model/agent_id.hpp"
#include "model/glob.hpp"
#include "model/path_list.hpp"
#include "model/unique_fd.hpp"
#include "model/view_keyed_map.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// What a pass needs of a transcript's status.
struct FileFacts {
    std::int64_t size = 0;
    std::int64_t mtime_ms = 0; // 0 when the time lies before the epoch
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileFacts&) const = default;
};

// One status call, following symbolic links; nothing when it fails.
std::optional<FileFacts> file_facts(const std::string& path);

// The same for each of `paths`, the calls made side by side.
std::vector<std::optional<FileFacts>> file_facts(const std::vector<std::string>& paths);

// The paths that each of `patterns` matches, as `glob_paths` gives them. With two patterns or more, the
// folders below each pattern's first wildcard are walked side by side. The texts are those the walks made,
// for a caller that holds them for the pass only.
std::vector<std::vector<std::string>> glob_in_parallel(const std::vector<std::string>& patterns);

// The same, and where each match looked (into `traces`), for a watch that keeps what it lists until its next
// listing: the paths and traces are copies made on the calling thread, each pattern's paths in one list.
std::vector<model::PathList> glob_in_parallel(const std::vector<std::string>& patterns,
                                              std::vector<model::GlobTrace>& traces);

// What the previous passes learned of the transcripts on disk, kept true by the kernel's change notifications
// (inotify): while nothing was notified, a pattern's matches are not listed again and a file's status is not
// taken again, so a pass over unchanged transcripts makes no system call for them. Where notifications cannot
// be had (no inotify, the watch limit reached, a queue overflow, a network file system, a symbolic or hard
// link whose writes other folders see), the pass lists and takes the status afresh, as without a watch. A
// folder that a match opened by name (a literal component after a wildcard: a session's `subagents`), or that
// it found missing, is told to have appeared, moved or vanished by the watch of the folder that holds it,
// when that folder sits in the match's listing (or a level or two below it) and can be watched; otherwise, as
// for the folders at the top of each match, by one status call per such folder and pass. As a safety net for
// changes that reach a file by a way no watch sees, everything is looked at afresh once every
// `Limits::refresh_interval`. When the previous pass found nothing to read and nothing has changed since, a
// pass need not even go through the files (`unchanged`).
//
// Used by one pass at a time (the ingest passes hold the pass mutex); not thread-safe.
class TranscriptWatch {
public:
    struct Limits {
        std::size_t max_folders = std::numeric_limits<std::size_t>::max(); // watched folders at most
        std::chrono::seconds refresh_interval{300}; // everything is looked at afresh this often
    };

    TranscriptWatch() : TranscriptWatch(Limits{}) {}
    explicit TranscriptWatch(Limits limits);
    TranscriptWatch(const TranscriptWatch&) = delete;
    TranscriptWatch& operator=(const TranscriptWatch&) = delete;

    // The patterns of one pass, in order, each with the agent id of its source.
    using PassPatterns = std::vector<std::pair<model::AgentId, std::string>>;

    // Takes in the notifications that arrived since the previous pass.
    void begin_pass();
    // Whether this pass would find what the previous one found: that pass asked for the same `patterns`,
    // found every file read up to its position, and looked at nothing that notifications cannot vouch for;
    // nothing was notified since, nothing missing appeared, no refresh is due, and the offset map is the one
    // it read (`offsets_version` unchanged). The pass is then over: it calls nothing more.
    bool unchanged(const PassPatterns& patterns, std::uint64_t offsets_version);
    // The newest modification time that the last pass through the files met (0 when none).
    std::int64_t newest_mtime_ms() const { return newest_mtime_ms_; }
    // Lists side by side those of `patterns` that are to be listed afresh (nothing is known of them, or
    // notifications told of a change), for `paths` to take.
    void list_ahead(const std::vector<std::string>& patterns);
    // The paths that `pattern` matches, as `glob_paths` gives them; a pattern is listed once a pass, and
    // asked again gives the same paths. Valid until `end_pass`.
    const model::PathList& paths(const std::string& pattern);
    // The status of `path`, taken afresh unless notifications vouch that it did not change. What is found is
    // kept for the next pass only for the paths that `paths` gives.
    std::optional<FileFacts> status(const std::string& path);
    // The status of each of `paths`, as `status` gives it; the calls it makes are made side by side.
    std::vector<std::optional<FileFacts>> statuses(const model::PathList& paths);
    // Forgets the patterns this pass did not ask for, and the folders and files only they held. `settled`:
    // the pass found nothing to read and no position to change.
    void end_pass(bool settled, PassPatterns patterns, std::uint64_t offsets_version, std::int64_t newest_mtime_ms);

    // Whether change notifications are in use at all.
    bool notifying() const { return static_cast<bool>(fd_); }
    // How many folders are watched now.
    std::size_t watched_folders() const { return watched_; }

private:
    struct Pattern;
    // What of a folder's entries tells a pattern of a change: any entry made, removed or renamed in it (the
    // pattern lists the folder), or only the entry `name` (a folder it opens by name, a path it found missing).
    struct Listener {
        Pattern* pattern;
        const std::string* name; // one of `names_`; null: any entry
        bool operator==(const Listener&) const = default;
    };
    // A folder's path is held once, as its key in `folders_`; the patterns and watches point at that entry.
    struct Folder {
        int wd = -1;                  // its watch; -1 when it is not watched
        std::uint64_t generation = 0; // moves whenever its watch starts or ends
        std::uint64_t watched_since = 0; // `watch_clock_` when its watch started
        std::vector<Listener> listeners;
    };
    using FolderEntry = std::pair<const std::string, Folder>; // an entry of `folders_`: it never moves
    // The folders that one watch stands for: more than one when links lead to the same folder.
    struct WatchedFolders {
        FolderEntry* first = nullptr;
        std::vector<FolderEntry*> more;
    };
    struct File {
        FileFacts facts;
        bool trusted = false; // the facts stand until a notification says otherwise
        const Folder* folder = nullptr;
        std::uint64_t folder_generation = 0;
        std::uint64_t epoch = 0;
    };
    // A pattern's match, made before its turn.
    struct Listing {
        model::PathList paths;
        model::GlobTrace trace;
        std::uint64_t watch_clock = 0; // `watch_clock_` before the listing began
    };
    struct Pattern {
        std::optional<Listing> listed_ahead; // by `list_ahead`, for the pattern's next listing in this pass
        model::PathList paths;
        std::vector<FolderEntry*> folders; // the folders its match looked into, its files' and their holders'
        std::vector<std::string> missing; // what its match found absent
        // Its folders whose parent it does not watch, with the device and inode found there: a rename of a
        // folder above them is notified to no watch of its own.
        std::vector<std::pair<std::string, FileFacts>> tops;
        bool stale = true;                // list again at its next use
        bool used = false;                // asked for in this pass
    };
    struct Look;

    // The facts of `path` that notifications vouch for, or null.
    const FileFacts* vouched_facts(std::string_view path) const;
    const FileFacts* vouched_facts(const File& file) const;
    // The folder looked up last, for the next path of the same folder: a listing holds a folder's files side
    // by side.
    struct FolderOf {
        std::string_view path;
        const Folder* folder = nullptr;
        bool known = false;
    };
    // The entry of the folder that holds `path`, or null; `last` is the lookup before it.
    const Folder* folder_of(std::string_view path, FolderOf& last) const;
    // Keeps what `look` found of `path`, when `keep` (`path` is one of a pattern's `paths`); `last` carries
    // the folder lookup over from the path before, when the paths are noted in a row.
    std::optional<FileFacts> note_look(std::string_view path, const Look& look, bool keep,
                                       FolderOf* last = nullptr);
    // Whether `paths` is the listing of one of the patterns.
    bool listed_by_pattern(const model::PathList& paths) const;
    // Moves the keys of the files that `pattern` lists into `paths`, its new listing, and forgets those of
    // its old listing that no longer stand.
    void take_listing(Pattern& pattern, model::PathList paths);
    // Watches `folder` for `pattern`, with the watch `asked` for it beforehand (-1: none could be had) unless
    // `asked` is `not_asked`.
    static constexpr int not_asked = -2;
    // With `name`, only the entry of that name in it tells `pattern`. `added` is set when the watch began
    // after `listed_at` (the watch clock before the listing): what changed in between was not notified.
    bool watch_folder(FolderEntry& folder, Pattern& pattern, bool& added, std::uint64_t listed_at,
                      int asked = not_asked, const std::string* name = nullptr);
    FolderEntry& folder_at(const std::string& path) { return *folders_.try_emplace(path).first; }
    template <typename Visit>
    static void for_each_folder(const WatchedFolders& folders, Visit visit);
    // Takes `folder` out of `folders`; true when none is left.
    static bool drop_folder(WatchedFolders& folders, const FolderEntry* folder);
    // Watches the folders that tell `pattern` of a change of `path`, a folder that its match opened by name
    // (`present`) or a path it found missing, when its own listing does not (see the class comment), and
    // adds them to `watched`; false when it cannot, and the path must be looked at at every pass.
    bool watch_above(const std::vector<std::string>& listed, const std::string& path, bool present,
                     Pattern& pattern, bool& added, std::uint64_t listed_at, std::vector<FolderEntry*>& watched);
    // Asks side by side for a watch of each of `folders` not watched yet, as `watch_folder` would.
    std::vector<int> ask_watches(const std::vector<std::string>& folders) const;
    void forget_watch(int wd);
    void take_events();
    void trust_nothing();
    // The patterns that `folder` tells of a change of its entry `entry` (none: of every entry).
    void mark_patterns_stale(const Folder& folder, std::optional<std::string_view> entry = std::nullopt);
    static bool moved_or_appeared(const Pattern& pattern);

    Limits limits_;
    model::UniqueFd fd_; // the inotify instance
    std::uint64_t epoch_ = 0; // moves on a queue overflow and each refresh: no file's facts stand
    std::chrono::steady_clock::time_point refreshed_ = std::chrono::steady_clock::now();
    std::size_t watched_ = 0;
    std::uint64_t watch_clock_ = 0; // counts the watches started
    bool structure_changed_ = false;
    bool changed_ = false;      // this pass's notifications or refresh made something stale
    bool walk_settled_ = false; // this pass looked at nothing that notifications cannot vouch for
    bool settled_ = false;      // the last pass through the files found everything settled
    PassPatterns last_patterns_;
    std::uint64_t last_offsets_version_ = 0;
    std::int64_t newest_mtime_ms_ = 0;
    std::unordered_map<std::string, Pattern> patterns_;
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_map<int, WatchedFolders> folders_of_watch_;
    std::unordered_set<std::string> names_; // the names that listeners wait for: the few that patterns spell out
    // Keyed by views of the paths of the patterns that list them: a path is held once however many files a
    // home holds. A pattern listed again takes its files' keys over before its old paths go.
    model::ViewKeyedMap<File> files_;
};

} // namespace veloxa::ingest
