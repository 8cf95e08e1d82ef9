#include "ingest/file_measure.hpp"

#include "ingest/agents.hpp"
#include "ingest/end_hash.hpp"
#include "ingest/moved_transcripts.hpp"
#include "model/time_format.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veloxa::ingest {
namespace {

// The line ids of a file of lines not written for this long are let go: a restarted server holds none of
// them either. Should the file grow again, the ids of the lines before its new ones are read back from its
// bytes first (`recalls_line_ids`), as after a restart, so every line still counts once.
constexpr std::int64_t line_ids_kept_after_write_ms = 60 * 60 * 1000;

// Measures the files a pass lists against their offset entries. A file with new bytes gives the job that
// reads them; one without gives at most the offset change that its identity or a moved position asks for.
class FileMeasure {
public:
    FileMeasure(const model::OffsetMap& offsets, model::SeenIds& seen, ScanOutput& out)
        : offsets_(offsets), seen_(seen), out_(out), moved_files_(offsets)
    {
    }

    // The job of the file `path` of `source`, `key` its offset map key, `document` the parser of its pattern's
    // documents (null for a file of lines); none when it has nothing new to read.
    std::optional<FileJob> job_for(model::AgentId source, DocumentParser document, const std::string& path,
                                   const FileFacts& status, const std::string& key)
    {
        const auto known = offsets_.find(key);
        model::FileState entry = known != offsets_.end() ? known->second : model::FileState{0, source};
        const model::FileIdentity identity{status.device, status.inode};
        const bool took_position =
            moved_transcript_name(source, key).has_value() && follow_move(source, key, status, identity, entry);
        const bool replaced = entry.identity && *entry.identity != identity;
        auto size = static_cast<std::uint64_t>(status.size);
        auto off = static_cast<std::uint64_t>(entry.off);
        if (size == off && !replaced) {
            // Nothing new. A position stored before identities were kept takes this file's; one at 0 (a file
            // met now, or empty) needs no storing; one taken from another folder is stored under this path.
            if (!entry.identity || took_position)
                (entry.off > 0 ? out_.offsets : out_.unstored)
                    .push_back({key, entry.agent, entry.off, identity, std::nullopt, entry.end_hash});
            if (document == nullptr && status.mtime_ms < now_ms_ - line_ids_kept_after_write_ms &&
                dedupes_line_ids(source))
                drop_line_ids(seen_, key, out_.undo);
            return std::nullopt;
        }
        // The same file, grown, whose bytes before the position are no longer those read (rewritten in place,
        // as pi converts an older session when it resumes it): the position no longer stands after a line read.
        const bool rewritten = size > off && off > 0 && !replaced && entry.end_hash &&
                               bytes_before_changed(path, entry.off, *entry.end_hash);
        std::int64_t start = entry.off;
        std::int64_t resume_at = -1;
        if (size > off && !replaced && !rewritten) {
            if (std::optional<model::OverlongTail> tail = entry.tail_at_offset()) {
                if (static_cast<std::uint64_t>(tail->to) == size)
                    return std::nullopt; // the overlong unfinished line did not grow
                if (static_cast<std::uint64_t>(tail->to) < size)
                    resume_at = tail->to;
            }
        }
        if (known == offsets_.end())
            out_.unstored.push_back({key, source, 0});
        if (document != nullptr) {
            // Rewritten whole, under another size (and often as another file): read whole again. Its messages
            // keep their ids from one writing to the next. When those are not in memory (the process began
            // after they were counted), the newest time noted for the document tells the new messages, and
            // the store is asked about them as in a re-read.
            start = 0;
            resume_at = -1;
        } else if (replaced || rewritten || size < off) {
            // Another file under this path, this one rewritten or cut short: read it all from its start.
            drop_line_ids(seen_, key, out_.undo);
            start = 0;
        }
        std::string meta_key = meta_key_of(builtin_agent(source), path);
        const bool recalls_line_ids =
            document == nullptr && start > 0 && dedupes_line_ids(source) && !seen_.by_file.contains(key);
        const bool rereads =
            document != nullptr ? entry.off > 0 && !seen_.by_file.contains(key) : start == 0 && entry.off > 0;
        return FileJob{.source = source,
                       .path = path,
                       .key = key == path ? std::string() : key,
                       .entry = entry,
                       .start = start,
                       .size = status.size,
                       .mtime_ms = status.mtime_ms,
                       .identity = identity,
                       .rereads = rereads,
                       .resume_at = resume_at,
                       .meta_key = std::move(meta_key),
                       .shares_meta = false,
                       .kind = ReadKind::records,
                       .copied_thread = false,
                       .recalls_line_ids = recalls_line_ids,
                       .document = document,
                       .took_position = took_position};
    }

private:
    // A transcript moved here from another folder goes on from where it was read there, also when the move
    // was a copy to another file system (its name, not its inode, tells it): `entry` then takes that position.
    // The file's size is noted for the moves of the files after it. True when `entry` took a position.
    bool follow_move(model::AgentId source, const std::string& key, const FileFacts& status,
                     const model::FileIdentity& identity, model::FileState& entry)
    {
        bool took_position = false;
        if (status.size != entry.off) {
            if (auto further = moved_files_.further_position(source, key, entry.off)) {
                entry = model::FileState{further->off, further->agent, identity, std::nullopt, further->end_hash};
                took_position = true;
            }
        }
        moved_files_.note_in_pass(source, key, status.size);
        return took_position;
    }

    const model::OffsetMap& offsets_;
    model::SeenIds& seen_;
    ScanOutput& out_;
    MovedTranscripts moved_files_;
    std::int64_t now_ms_ = model::now_ms();
};

// Files told apart by device and inode, the way a pass meets each file once whatever paths lead to it.
struct FileIdentityHash {
    std::size_t operator()(const model::FileIdentity& file) const
    {
        return std::hash<std::uint64_t>{}(file.inode * 0x9e3779b97f4a7c15ULL ^ file.device);
    }
};

// The keys a pass met, in one array (open addressing, linear probing, at most half full): a pass over a
// hundred thousand files would otherwise allocate a node for each key, and walk and free them all at its end.
template <typename Key, typename Hash>
class MetKeys {
public:
    // Room for `count` keys in all.
    void reserve(std::size_t count)
    {
        if (count * 2 > slots_.size())
            rehash(std::bit_ceil(count * 2));
    }

    // Whether `key` was not met before.
    bool insert(const Key& key)
    {
        reserve(std::max<std::size_t>(used_ + 1, 8));
        Slot& slot = slots_[place_of(key)];
        if (slot.used)
            return false;
        slot = {key, true};
        ++used_;
        return true;
    }

    bool contains(const Key& key) const { return !slots_.empty() && slots_[place_of(key)].used; }
    std::size_t size() const { return used_; }

private:
    struct Slot {
        Key key{};
        bool used = false;
    };

    // Where `key` lies, or the free slot where it would go (`slots_` is never full).
    std::size_t place_of(const Key& key) const
    {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = Hash{}(key) & mask;
        while (slots_[at].used && !(slots_[at].key == key))
            at = (at + 1) & mask;
        return at;
    }

    void rehash(std::size_t size)
    {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
        for (const Slot& slot : old)
            if (slot.used)
                slots_[place_of(slot.key)] = slot;
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

} // namespace

PassFiles list_files(const std::vector<Source>& sources, const model::OffsetMap& offsets, model::SeenIds& seen,
                     TranscriptWatch* watch, ScanOutput& out)
{
    std::vector<std::string> every_pattern;
    for (const Source& source : sources)
        every_pattern.insert(every_pattern.end(), source.patterns.begin(), source.patterns.end());
    std::vector<std::vector<std::string>> listed;
    if (watch)
        watch->list_ahead(every_pattern);
    else
        listed = glob_in_parallel(every_pattern);

    PassFiles files;
    FileMeasure measure(offsets, seen, out);
    // The keys met, as views of the listed paths (which stand until the pass ends) or of `odd_keys`: a
    // pass goes through every file, and copies of thousands of paths made anew at each would leave gaps
    // in the heap between what the pass keeps.
    MetKeys<std::string_view, std::hash<std::string_view>> visited;
    std::deque<std::string> odd_keys; // the keys that are not their path (invalid UTF-8 replaced)
    MetKeys<model::FileIdentity, FileIdentityHash> files_met;
    std::string path_text; // a path of a watch's listing, as the measure takes it
    // The files of one pattern's listing: a watch's list of paths, or a listing of the pass's own.
    auto measure_listing = [&](const Source& source, DocumentParser document, const auto& paths,
                               const std::vector<std::optional<FileFacts>>& statuses) {
        // Room for every path so far, made once rather than as the keys come.
        visited.reserve(visited.size() + paths.size());
        files_met.reserve(files_met.size() + paths.size());
        for (std::size_t n = 0; n < paths.size(); ++n) {
            const std::optional<FileFacts>& status = statuses[n];
            if (!status)
                continue;
            files.newest_mtime_ms = std::max(files.newest_mtime_ms, status->mtime_ms);
            const std::string_view listed_path = paths[n]; // stands until the pass ends
            const std::string* path = nullptr;
            if constexpr (std::is_same_v<std::decay_t<decltype(paths)>, model::PathList>)
                path = &path_text.assign(listed_path);
            else
                path = &paths[n];
            // The key is the path itself, unless the path is not valid UTF-8.
            const bool valid = model::is_valid_utf8(listed_path);
            const std::string& key = valid ? *path : odd_keys.emplace_back(model::utf8_lossy(listed_path));
            if (!visited.insert(valid ? listed_path : std::string_view(key)))
                continue; // read once per pass, by the first source that matched it
            if (!files_met.insert({status->device, status->inode}))
                continue; // the same file under another path: read under the first
            std::optional<FileJob> job = measure.job_for(source.id, document, *path, *status, key);
            if (job)
                files.jobs.push_back(std::move(*job));
        }
    };
    std::size_t pattern_number = 0;
    for (const Source& source : sources) {
        for (std::size_t pattern_index = 0; pattern_index < source.patterns.size(); ++pattern_index) {
            const std::string& pattern = source.patterns[pattern_index];
            const DocumentParser document = document_parser(source.id, pattern_index);
            if (watch) {
                const model::PathList& paths = watch->paths(pattern);
                measure_listing(source, document, paths, watch->statuses(paths));
            } else {
                const std::vector<std::string>& paths = listed[pattern_number];
                measure_listing(source, document, paths, file_facts(paths));
            }
            ++pattern_number;
        }
    }
    // The line ids of the files no longer listed (removed, or moved under another name) are let go, as a
    // restarted server holds none: should such a file come back, its ids are read back from its bytes first.
    for (auto it = seen.by_file.begin(); it != seen.by_file.end();) {
        if (visited.contains(it->first)) {
            ++it;
            continue;
        }
        auto dropped = seen.by_file.extract(it++);
        out.undo.line_ids_dropped(dropped.key(), std::move(dropped.mapped()));
    }
    return files;
}

} // namespace veloxa::ingest
