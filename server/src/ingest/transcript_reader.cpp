// One pass over the line-per-event transcripts. For every file the reader remembers how many bytes it has
// consumed (always up to a line end), so a pass reads only complete lines appended since. Files are first
// listed and measured in order; their new bytes are then read and parsed, by several threads when there is
// much to read (the first pass), each file on its own and a long one in pieces cut at line ends; last, the
// results are applied in file order, and a file's pieces in their order, so the outcome never depends on the
// threads nor on where the pieces were cut: project roots, repeated ids, repeated responses and the token
// counts that a forked or spawned Codex rollout replays from its parents are decided there. A read position
// belongs to one file (device and inode) and remembers the last bytes it consumed: another file under the
// same path, like one cut below its position or rewritten in place under it, is read again from its start.
// The line ids counted in a file are kept in memory only: a process that meets a file whose ids it does not
// hold (it began after they were read) takes them again from the bytes read before, the first time the file
// grows, so a repeated line is counted once across restarts too.
#include "ingest/transcript_reader.hpp"

#include "model/custom_sources.hpp"
#include "model/file_io.hpp"
#include "ingest/agents.hpp"
#include "ingest/byte_search.hpp"
#include "ingest/claude_code_fixes.hpp"
#include "ingest/codex_merge.hpp"
#include "ingest/codex_replays.hpp"
#include "ingest/end_hash.hpp"
#include "ingest/file_job.hpp"
#include "ingest/file_measure.hpp"
#include "ingest/moved_transcripts.hpp"
#include "ingest/read_ahead.hpp"
#include "model/glob.hpp"
#include "model/huge_pages.hpp"
#include "model/parallel.hpp"
#include "model/split.hpp"
#include "model/time_format.hpp"
#include "model/unique_fd.hpp"
#include "model/utf8.hpp"
#include "parsers/codex_parser.hpp"
#include "parsers/line_parsers.hpp"
#include "parsers/json_line_reader.hpp"
#include "parsers/parse_helpers.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace veloxa::ingest {
namespace {

// Room reserved for a pass's records and responses: one per this many new bytes (real transcript folders
// give one per 6 to 7 kB), at most `max_reserved_records`.
constexpr std::int64_t reserved_bytes_per_record = 4096;
constexpr std::int64_t max_reserved_records = 1 << 20;
// Room in the pass's response index: one response per this many new bytes (real folders give one per 7 kB);
// a denser folder grows the index, room never used costs four zeroed bytes a slot.
constexpr std::int64_t indexed_bytes_per_response = 8192;
// When the index must grow, it takes room for the responses that the density met so far gives the whole
// pass, at most this many times the responses it must hold at that moment.
constexpr std::size_t most_index_growth = 4;
// How many records ahead of the one being kept the merge fetches the index slot of a response key.
constexpr std::size_t index_fetch_ahead = 8;
// A pass that reserves room for this many bytes of records or more has its pages faulted in ahead of the
// merge, on a thread of its own (a first pass over a gigabyte or so).
constexpr std::size_t pages_ahead_from_bytes = 8 << 20;

std::vector<Source> pass_sources(const model::CustomFile& file)
{
    std::vector<Source> sources;
    for (auto& [id, patterns] : builtin_source_globs())
        sources.push_back({id, std::move(patterns)});
    for (std::size_t position = 0; position < file.sources.size(); ++position) {
        const model::CustomSource& source = file.sources[position];
        if (!source.enabled)
            continue;
        std::optional<model::AgentId> id = model::custom_agent_id(file.sources, position);
        if (!id)
            continue; // past the 8-bit ids: it would take a built-in assistant's id
        sources.push_back({*id, {model::expand_tilde_in_pattern(source.path)}});
    }
    return sources;
}

// The source whose rollouts may replay their parents' token counts.
const Source& rollout_source(const std::vector<Source>& sources)
{
    return *std::find_if(sources.begin(), sources.end(), [](const Source& s) { return is_rollout(s.id); });
}

// The new bytes of a pass's files.
std::int64_t pending_bytes(const std::vector<FileJob>& jobs)
{
    std::int64_t pending = 0;
    for (const FileJob& job : jobs)
        pending += job.size - job.start;
    return pending;
}

// The bytes read again for line ids that are not in memory.
std::int64_t recalled_bytes(const std::vector<FileJob>& jobs)
{
    std::int64_t recalled = 0;
    for (const FileJob& job : jobs)
        recalled += job.recalls_line_ids ? job.start : 0;
    return recalled;
}

// A later piece of a pi session, read without the session's metadata: its records carry the session's first
// working directory, when an earlier piece or pass named it (`meta`); else the piece's own first one, if it
// names one, is the session's.
void carry_pi_cwd(const FileJob& job, model::CarriedMetaMap& meta, FileResult& piece)
{
    if (auto known = meta.find(job.meta_key); known != meta.end() && known->second.cwd) {
        const model::SharedText project(parsers::display_path(*known->second.cwd));
        for (ParsedRecord& parsed : piece.records)
            parsed.record.project = project;
        return;
    }
    if (auto named = piece.meta.find(job.meta_key); named != piece.meta.end())
        meta[job.meta_key].cwd = std::move(named->second.cwd);
}

// What the reader notes of a session document, under its path.
std::string document_meta_key(const std::string& key)
{
    return "3|" + key;
}

// The messages of a document read whole that count now: those whose ids are not counted yet, which the merge
// tells; and when the ids counted before are not in memory (`ids_unknown`: the process began after they were
// counted, or a rescan forgot them), only those newer than the newest one counted then, whose ids join the
// file's `line_ids` as counted. The newest time of the document's messages is noted for the next process.
void take_counted_messages(model::CarriedMetaMap& meta, const std::string& key, bool ids_unknown,
                           std::vector<ParsedRecord>& records, model::LineIdSet& line_ids)
{
    std::optional<std::int64_t> newest;
    for (const ParsedRecord& parsed : records)
        if (counts(parsed.record))
            newest = std::max(newest.value_or(parsed.record.t), parsed.record.t);
    const std::string meta_key = document_meta_key(key);
    auto noted = meta.find(meta_key);
    if (ids_unknown && noted != meta.end() && noted->second.counted_until) {
        const std::int64_t until = *noted->second.counted_until;
        std::erase_if(records, [&](const ParsedRecord& parsed) {
            if (parsed.record.t > until)
                return false;
            if (!parsed.line_id.empty())
                line_ids.insert(parsed.line_id);
            return true;
        });
    }
    if (!newest)
        return;
    if (noted == meta.end())
        noted = meta.emplace(meta_key, model::CarriedMeta{}).first;
    noted->second.counted_until = std::max(noted->second.counted_until.value_or(*newest), *newest);
}

// Milliseconds since `newest_mtime_ms`, when a file's time was after the epoch.
void note_write_age(std::int64_t newest_mtime_ms, std::atomic<std::uint64_t>& write_ago_ms)
{
    if (newest_mtime_ms >= 1)
        write_ago_ms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(model::now_ms() - newest_mtime_ms, 0)),
                           std::memory_order_relaxed);
}

// The patterns of a pass's sources, in order, for the watch to tell whether anything under them changed.
TranscriptWatch::PassPatterns watched_patterns(const std::vector<Source>& sources)
{
    TranscriptWatch::PassPatterns patterns;
    for (const Source& source : sources)
        for (const std::string& pattern : source.patterns)
            patterns.emplace_back(source.id, pattern);
    return patterns;
}

// Marks the jobs whose metadata key another job of the pass shares: their metadata passes from one file to
// the next, so they are read in order, by the merge.
void mark_shared_meta(std::vector<FileJob>& jobs)
{
    std::unordered_map<std::string, std::size_t> meta_keys;
    for (const FileJob& job : jobs) {
        if (!job.meta_key.empty())
            ++meta_keys[job.meta_key];
    }
    for (FileJob& job : jobs)
        job.shares_meta = !job.meta_key.empty() && meta_keys[job.meta_key] > 1;
}

// Room for the records and responses of a pass with `pending` new bytes, reserved before they are read: a
// first pass over gigabytes would otherwise grow the lists by doubling, writing every record twice and
// holding both copies at each step. Room that is never written costs no memory.
void reserve_room(ScanOutput& out, std::int64_t pending)
{
    const auto room = static_cast<std::size_t>(std::min(pending / reserved_bytes_per_record, max_reserved_records));
    out.records.reserve(room);
    model::advise_huge_pages(out.records.data(), room * sizeof(model::UsageRecord));
    out.responses.reserve(room);
}

// Applies the results of a pass's files in file order, a file's pieces in their order, to the pass's
// output and the carried maps: each file's line ids and project roots, its repeated lines and responses
// dropped, the token counts a Codex rollout replays from its parents dropped, and its new position. A file
// the reading threads did not read is read here.
class PassMerge {
public:
    PassMerge(ScanOutput& out, model::CarriedMetaMap& carried_meta, model::SeenIds& seen, model::ProjectRoots& roots,
              FileReader& reader, CodexReplays& replays, ReadAhead* read_ahead, std::int64_t pending)
        : out_(out), carried_meta_(carried_meta), seen_(seen), roots_(roots), reader_(reader), replays_(replays),
          read_ahead_(read_ahead), pending_(pending), responses_this_pass_(out.responses), side_copies_(out.responses)
    {
        responses_this_pass_.reserve(static_cast<std::size_t>(pending / indexed_bytes_per_response));
        side_copies_.reserve(static_cast<std::size_t>(pending / indexed_bytes_per_response));
        if (const std::size_t room = out.records.capacity() * sizeof(model::UsageRecord); room >= pages_ahead_from_bytes)
            records_ahead_.emplace(out.records.data(), room);
    }

    // Job `index` of the pass, `job`, read and applied.
    void merge_file(std::size_t index, FileJob& job)
    {
        std::optional<FileResult> read = read_ahead_ ? read_ahead_->take(index) : std::nullopt;
        // A rollout read in pieces has its lines applied to its metadata by the merge, below; a pi session read
        // in pieces has its first working directory carried from piece to piece. Their metadata is taken after.
        const bool meta_pieces = read && carries_file_meta(job.source) && read_ahead_->pieces(index) > 1;
        const bool codex_pieces = meta_pieces && is_rollout(job.source);
        const bool pi_pieces = meta_pieces && file_meta(job.source) == FileMeta::first_cwd;
        merged_bytes_ += job.size - job.start;
        FileResult result;
        if (!read) {
            result = reader_.read(job, carried_meta_);
        } else {
            result = std::move(*read);
            if (!meta_pieces)
                adopt_meta(result.meta);
        }
        if (!result.opened) {
            if (read_ahead_)
                read_ahead_->drop(index, 1);
            return; // not a readable regular file: its offset stays
        }
        FileKeep keep{job, job.rereads || result.restarted, counted_line_ids(job, result), std::nullopt};
        if (reads_responses(job.source))
            keep.learner.emplace(job.path, roots_, out_.changed_roots, out_.undo);
        if (codex_pieces) {
            std::vector<ParsedRecord> held =
                merge_codex_pieces(*read_ahead_, index, job, result,
                                   [&](std::vector<ParsedRecord>& records) { keep_records(keep, records, {}); });
            adopt_meta(result.meta);
            drop_replays(job, replays_, held);
            keep_records(keep, held, {});
        } else {
            if (is_rollout(job.source))
                drop_replays(job, replays_, result.records);
            keep_records(keep, result.records, result.response_keys);
            merge_further_pieces(index, keep, result, pi_pieces);
        }
        if (pi_pieces)
            adopt_meta(result.meta);
        note_position(job, result);
        if (read_ahead_)
            read_ahead_->give_back(std::move(result));
    }

    // Ends the merge: the records of side copies that gave way leave the output.
    void finish() { side_copies_.drop_given_way(out_); }

private:
    // What keeping the records of one file needs of the file.
    struct FileKeep {
        const FileJob& job;
        bool rereads;                // its records are stored under the re-read rule
        model::LineIdSet* line_ids;  // the ids counted in it, for the assistants that repeat lines
        std::optional<ProjectRootLearner> learner; // Claude Code: its records' project roots
    };

    // Metadata read apart from the map goes into it. What earlier rollouts of this pass noted as replayed of
    // a rollout stays.
    void adopt_meta(model::CarriedMetaMap& read_meta)
    {
        for (auto& [meta_key, meta] : read_meta) {
            model::CarriedMeta& entry = carried_meta_[meta_key];
            meta.replayed = std::move(entry.replayed);
            entry = std::move(meta);
        }
    }

    // The ids counted in the file, for the assistants that repeat lines and for documents; null for the
    // others. A file read from its start forgets those counted before; the ids recalled from the bytes
    // before its new ones join them; of a document, only the messages not counted yet stay in `result`.
    model::LineIdSet* counted_line_ids(const FileJob& job, FileResult& result)
    {
        if (result.restarted)
            drop_line_ids(seen_, job.map_key(), out_.undo);
        if (!dedupes_line_ids(job.source) && job.document == nullptr)
            return nullptr;
        // From here on the file's ids are known, even when none of its lines has one.
        auto [known, made] = seen_.by_file.try_emplace(job.map_key());
        out_.undo.line_ids_from(job.map_key(), made ? std::nullopt : std::optional(known->second.mark()));
        model::LineIdSet* line_ids = &known->second;
        if (!result.restarted)
            for (const std::string& id : result.line_ids)
                line_ids->insert(id);
        if (job.document != nullptr)
            take_counted_messages(carried_meta_, job.map_key(), made, result.records, *line_ids);
        return line_ids;
    }

    // Keeps the records of the file's lines, or of one piece of them, in the order read, with their packed
    // response keys: a record counts once by its line id, of the records of one response the one that shows
    // the most is kept, in the place of the first, and a side copy of a response counts only until the main
    // transcript's line of its message comes (`SideCopies`).
    void keep_records(FileKeep& keep, std::vector<ParsedRecord>& records, std::string_view response_keys)
    {
        make_index_room(records.size());
        // A streamed response repeats on consecutive lines: the last response met is tried before the index.
        std::string_view last_key;
        std::size_t last_record = 0;
        for (std::size_t n = 0; n < records.size(); ++n) {
            // The index slots of a key a few records on are fetched while these are kept.
            if (n + index_fetch_ahead < records.size() && records[n + index_fetch_ahead].key_size > 0) {
                responses_this_pass_.prefetch(records[n + index_fetch_ahead].key_fingerprint);
                side_copies_.prefetch(records[n + index_fetch_ahead].message_fingerprint);
            }
            ParsedRecord& parsed = records[n];
            model::UsageRecord& record = parsed.record;
            if (keep.learner)
                keep.learner->apply(record);
            if (!counts(record))
                continue;
            if (!parsed.line_id.empty() && !keep.line_ids->insert(parsed.line_id))
                continue;
            if (parsed.key_size > 0) {
                const std::string_view key = response_keys.substr(parsed.key_at, parsed.key_size);
                std::optional<std::size_t> earlier;
                if (key == last_key)
                    earlier = last_record;
                else if (std::optional<std::size_t> response = responses_this_pass_.find(key, parsed.key_fingerprint))
                    earlier = out_.responses.record(*response);
                last_key = key;
                if (earlier) {
                    last_record = *earlier;
                    model::UsageRecord& kept = out_.records[*earlier];
                    if (!side_copies_.gave_way(*earlier) && model::shows_more_than(record, kept))
                        kept = std::move(record);
                    continue;
                }
                // A new response: a side line's message counted already is a copy, and a main line's takes the
                // place of its copy.
                if (!side_copies_.admits(key, parsed.message_fingerprint, parsed.side)) {
                    last_key = {}; // the copy's next lines are looked up, and left out, again
                    continue;
                }
                last_record = out_.records.size();
                out_.responses.add(out_.records.size(), key);
                responses_this_pass_.add_next(parsed.key_fingerprint);
                side_copies_.add_next(parsed.message_fingerprint, parsed.side);
            } else if (parsed.file_timed) {
                out_.file_timed.push_back(out_.records.size());
            }
            if (keep.rereads)
                out_.reread.push_back(out_.records.size());
            out_.records.push_back(std::move(record));
            if (records_ahead_)
                records_ahead_->reached(out_.records.size() * sizeof(model::UsageRecord));
        }
    }

    // Room in the response indexes for `more` responses after those held. A pass denser in responses than
    // their first room guessed has them grow to what the density of the bytes merged so far gives the whole
    // pass, rather than by doubling: each growth reads every key held again.
    void make_index_room(std::size_t more)
    {
        const std::size_t wanted = out_.responses.size() + more;
        if (wanted <= responses_this_pass_.room() && wanted <= side_copies_.room())
            return;
        std::size_t room = wanted;
        if (merged_bytes_ > 0 && pending_ > merged_bytes_) {
            const double whole = static_cast<double>(wanted) * static_cast<double>(pending_) /
                                 static_cast<double>(merged_bytes_);
            room = static_cast<std::size_t>(std::min(whole, static_cast<double>(wanted * most_index_growth)));
        }
        responses_this_pass_.reserve(room);
        side_copies_.reserve(room);
    }

    // The file's further pieces run on from where the one before ended, unless it ended short (the file was
    // cut or replaced meanwhile, or a read failed): the file's reading then ends there, as a whole reading
    // would end where it failed.
    void merge_further_pieces(std::size_t index, FileKeep& keep, FileResult& result, bool pi_pieces)
    {
        if (!read_ahead_)
            return;
        for (std::size_t piece = 1; piece < read_ahead_->pieces(index); ++piece) {
            if (result.short_piece) {
                read_ahead_->drop(index, piece);
                break;
            }
            FileResult next = *read_ahead_->take(index, piece);
            if (pi_pieces)
                carry_pi_cwd(keep.job, result.meta, next);
            keep_records(keep, next.records, next.response_keys);
            result.end = next.end;
            result.end_hash = next.end_hash;
            result.overlong_tail_to = next.overlong_tail_to;
            result.short_piece = next.short_piece;
            read_ahead_->give_back(std::move(next));
        }
    }

    // The file's new position, identity and overlong tail, when any of them changed.
    void note_position(FileJob& job, const FileResult& result)
    {
        const bool moved = result.end != job.entry.off || job.took_position;
        std::optional<model::OverlongTail> tail;
        if (result.overlong_tail_to >= 0)
            tail = model::OverlongTail{result.end, result.overlong_tail_to};
        const bool tail_changed = tail != job.entry.tail_at_offset();
        if (moved || tail_changed || job.entry.identity != result.identity) {
            // The identity of a position at 0 needs no storing: such a file is read from its start anyway. A
            // tail is stored, so that no later start scans it again.
            std::vector<model::FileOffsetUpdate>& changes =
                moved || tail_changed || job.entry.off > 0 ? out_.offsets : out_.unstored;
            // The key's last use; every piece of the file was read, so no reading thread needs its path either.
            std::string& key = job.key.empty() ? job.path : job.key;
            changes.push_back({std::move(key), job.entry.agent, result.end, result.identity, tail,
                               result.end_hash});
        }
    }

    ScanOutput& out_;
    model::CarriedMetaMap& carried_meta_;
    model::SeenIds& seen_;
    model::ProjectRoots& roots_;
    FileReader& reader_;
    CodexReplays& replays_;
    ReadAhead* read_ahead_;
    std::int64_t pending_;          // the new bytes of the pass
    std::int64_t merged_bytes_ = 0; // of the files merged so far, the one being merged too
    ResponseIndex responses_this_pass_;
    SideCopies side_copies_;
    // The records' reserved room faulted in ahead of them. Past the room the list moves and nothing more is
    // asked for: by then every page asked for has been written.
    std::optional<model::PagesAhead> records_ahead_;
};

} // namespace

ScanOutput scan_jsonl_sources(const model::TranscriptMaps& maps, std::atomic<std::uint64_t>& write_ago_ms,
                              TranscriptWatch* watch, std::uint64_t offsets_version, const ReadSplit& split)
{
    ScanOutput out;
    if (watch)
        watch->begin_pass();

    // 1. The custom sources of this pass and the source list. When the watch vouches that nothing changed
    //    since a pass that found nothing to read, this pass would find nothing either.
    const model::CustomFile custom_file = model::load_custom_file();
    const std::vector<Source> sources = pass_sources(custom_file);
    TranscriptWatch::PassPatterns asked;
    if (watch) {
        asked = watched_patterns(sources);
        if (watch->unchanged(asked, offsets_version)) {
            note_write_age(watch->newest_mtime_ms(), write_ago_ms);
            return out;
        }
    }

    // 2. Every file in source order: its status, its entry, whether it has new bytes.
    PassFiles files = list_files(sources, maps.offsets, maps.seen, watch, out);
    std::vector<FileJob>& jobs = files.jobs;
    if (watch)
        watch->end_pass(jobs.empty() && out.offsets.empty() && out.unstored.empty(), std::move(asked),
                        offsets_version, files.newest_mtime_ms);

    // 3. The jobs made ready: those that share metadata marked, the metadata map kept before the pass changes
    //    it (to be put back when the pass is not stored), the rollouts' replays worked out.
    mark_shared_meta(jobs);
    if (!jobs.empty())
        out.undo.keep_carried_meta(maps.carried_meta);
    FileReader reader(custom_file.sources);
    CodexReplays replays = rollout_replays(rollout_source(sources), maps.carried_meta, reader);
    prepare_rollouts(jobs, maps.carried_meta, replays);

    // 4. The new bytes of every file read and parsed: by threads when there is much to read, a long file in
    //    pieces.
    const std::int64_t pending = pending_bytes(jobs);
    reserve_room(out, pending);
    const std::int64_t to_read = pending + recalled_bytes(jobs);
    const std::vector<std::optional<FilePieces>> pieces = cut_long_files(jobs, to_read, split);
    std::vector<ReadUnit> units = read_units(jobs, pieces);
    std::optional<ReadAhead> read_ahead;
    if (const unsigned threads = ReadAhead::threads_for(to_read, units.size(), split))
        read_ahead.emplace(jobs, std::move(units), maps.carried_meta, custom_file.sources, threads, split.ahead_bytes);

    // 5. The results applied in file order, as they come (`PassMerge`): each repeated line and each response
    //    kept once, project roots learned, the token counts a rollout replays from its parents dropped.
    PassMerge merge(out, maps.carried_meta, maps.seen, maps.roots, reader, replays, read_ahead ? &*read_ahead : nullptr,
                    pending);
    for (std::size_t k = 0; k < jobs.size(); ++k)
        merge.merge_file(k, jobs[k]);
    merge.finish();
    if (const auto& before = out.undo.carried_meta_before())
        out.carried_meta_changed = *before != maps.carried_meta;

    // 6. How long ago the newest transcript was written.
    note_write_age(files.newest_mtime_ms, write_ago_ms);
    return out;
}

void apply_offsets(model::OffsetMap& offsets, const ScanOutput& out)
{
    // Room for the larger of the two lists: a first pass names most files in both, and the table grows past
    // that as any map does.
    if (offsets.empty())
        offsets.reserve(std::max(out.unstored.size(), out.offsets.size()));
    for (const auto* changes : {&out.unstored, &out.offsets}) {
        for (const model::FileOffsetUpdate& update : *changes)
            offsets.insert_or_assign(update.path,
                                     model::FileState{update.off, update.agent, update.identity, update.tail,
                                                      update.end_hash});
    }
}

} // namespace veloxa::ingest
