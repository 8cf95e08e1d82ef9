#pragma once

#include "model/reader_state.hpp"
#include "model/usage_record.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// Bytes read from a transcript at a time.
inline constexpr std::size_t transcript_chunk_bytes = 1024 * 1024;
// A line longer than this is consumed (the offset moves past it) without being parsed or held whole.
inline constexpr std::size_t max_transcript_line_bytes = 64 * 1024 * 1024;

// The result of one pass over the transcripts.
//
// Claude Code writes one API response as several lines that share `message.id` and `requestId`; the output
// count grows from line to line. The reader counts each response once, with its final figures: a repeated
// response with counts that are not larger gives nothing; one with larger counts gives a new record in
// `records`, and when the earlier record was returned by an EARLIER pass it is listed in `superseded`.
// The caller must then, in the same transaction as the inserts: delete each superseded record from the store
// (the row equal to it in every field: `state::delete_superseded`), remove one equal record from the
// in-memory list (`state::remove_superseded`), and insert and broadcast `records` as usual. Within one pass the reader replaces the record in `records` itself, so a
// record never appears in both lists.
struct ScanOutput {
    std::vector<model::UsageRecord> records;             // kept records, in the order their lines were read
    std::vector<model::FileOffsetUpdate> offsets;        // one per file whose offset changed, in file order
    std::vector<std::pair<std::string, std::string>> learned; // project roots created or narrowed, in order
    std::vector<model::UsageRecord> superseded;          // earlier passes' records replaced by `records`
    // Positions in `records`, ascending, of the records of files read again from their start because they
    // were replaced or cut below their position. The store may hold their usage already, under another model
    // or project than this reading gives, so the caller stores each only when the store holds no record of
    // the same usage (`state::store_holds_same_usage`).
    std::vector<std::size_t> reread;
};

// One pass over every transcript of the built-in assistants and of the enabled custom sources: the complete
// lines appended since each file's offset are parsed into usage records. The maps are read and changed in
// place; `write_ago_ms` receives the milliseconds since the newest transcript was written (when any file's
// time was after the epoch). Never fails: whatever cannot be read is skipped.
ScanOutput scan_jsonl_sources(model::OffsetMap& offsets, model::CodexMetaMap& codex_meta, model::SeenIds& seen,
                              std::atomic<std::uint64_t>& write_ago_ms, model::ProjectRoots& roots);

} // namespace veloxa::ingest
