#pragma once

#include "ingest/reader_undo.hpp"
#include "ingest/response_keys.hpp"
#include "ingest/transcript_watch.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// Bytes read from a transcript at a time.
inline constexpr std::size_t transcript_chunk_bytes = 256 * 1024;
// A line longer than this is consumed (the offset moves past it) without being parsed or held whole.
inline constexpr std::size_t max_transcript_line_bytes = 64 * 1024 * 1024;

// How a pass shares its reading among threads. Files are read side by side, each on its own, and merged in
// file order; a file with more than `piece_bytes` new bytes is read as pieces of about that many bytes, cut
// after line ends, and its pieces merged in order, so that everything comes out as if it were read whole.
// A pass with fewer than `threads_from_bytes` new bytes reads on its own thread. Tests shrink both figures
// so that pieces begin and end at every kind of place.
// A pass whose files and pieces hold `long_unit_bytes` or more on average reads on at most `most_threads`
// threads, one of shorter ones on at most `short_unit_threads` (read_ahead.hpp): short transcripts are read
// mostly in system calls, which more threads only make wait for each other in the kernel. A machine with
// fewer processors has fewer. The threads run at most `ahead_bytes` new bytes ahead of the merge.
struct ReadSplit {
    std::int64_t threads_from_bytes = 8 * 1024 * 1024;
    std::int64_t piece_bytes = 4 * 1024 * 1024; // below 1 counts as 1
    unsigned most_threads = 8;
    std::int64_t long_unit_bytes = 64 * 1024;
    std::int64_t ahead_bytes = 64 * 1024 * 1024;
};

// The result of one pass over the transcripts.
//
// Claude Code writes one API response as several lines that share `message.id` and `requestId`; the output
// count grows from line to line, and a resumed session copies earlier responses into its new transcript.
// Within a pass the reader keeps one record per response, with its largest figures, and lists its key in
// `responses`; across passes and restarts the store decides by the key (`state::RecordWriter`), so the
// reader keeps nothing of it in memory.
struct ScanOutput {
    std::vector<model::UsageRecord> records;             // kept records, in the order their lines were read
    std::vector<model::FileOffsetUpdate> offsets;        // one per file whose offset changed, in file order
    std::vector<std::pair<std::string, std::string>> changed_roots; // project roots created or narrowed, in order
    ResponseList responses;                              // the Claude Code responses among `records`, in order
    // Positions in `records`, ascending, of the records that carry the file's modification time for want of
    // a time of their own: that time moves whenever the file is written.
    std::vector<std::size_t> file_timed;
    // Positions in `records`, ascending, of the records of files read again from their start because they
    // were replaced or cut below their position. The store may hold their usage already, under another model
    // or project than this reading gives, so the caller stores them under the re-read rule.
    std::vector<std::size_t> reread;
    // Entries that change only in memory (not stored): files met for the first time enter at 0, and a position
    // at 0 takes its file's identity.
    std::vector<model::FileOffsetUpdate> unstored;
    bool carried_meta_changed = false; // the pass changed the metadata map
    ReaderUndo undo;                 // how to take the pass's changes of the carried maps back
};

// One pass over every transcript of the built-in assistants and of the enabled custom sources: the complete
// lines appended since each file's offset are parsed into usage records. Of `maps`, the offsets are only
// read: their changes come back in `offsets` and `unstored`, for the caller to put in with `apply_offsets`
// once they are stored. The other maps are changed in place, and `undo` takes those changes back.
// `write_ago_ms` receives the milliseconds since the newest transcript was written (when any file's time was
// after the epoch). A file that ends in an unfinished line too long to hold keeps, in its offset entry, how
// far that line was scanned: the line is not scanned again, only what is written after it. With `watch`,
// what the previous passes saw of the disk is reused where change notifications vouch for it; without it,
// every pattern is listed and every file's status taken. `offsets_version` must move whenever anyone but
// `apply_offsets` changes the offset map (the watch may otherwise take it for the map its last pass read).
// `split` shares the reading among threads. Never fails: whatever cannot be read is skipped.
ScanOutput scan_jsonl_sources(const model::TranscriptMaps& maps, std::atomic<std::uint64_t>& write_ago_ms,
                              TranscriptWatch* watch = nullptr, std::uint64_t offsets_version = 0,
                              const ReadSplit& split = {});

// Puts a pass's offset changes (`unstored`, then `offsets`) into the offset map it read.
void apply_offsets(model::OffsetMap& offsets, const ScanOutput& out);

} // namespace veloxa::ingest
