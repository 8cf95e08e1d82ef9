#pragma once

#include "ingest/opencode_reader.hpp"
#include "ingest/transcript_reader.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"
#include "state/record_broadcast.hpp"
#include "state/record_list.hpp"
#include "state/pass/record_origins.hpp"
#include "state/store/store.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veloxa::state {

// The reader maps that only passes use, moved out of the state for one pass.
struct ReaderMaps {
    model::CarriedMetaMap carried_meta;
    model::SeenIds seen_ids;
    model::OpenCodeState opencode;
    ingest::OpenCodeWatch opencode_watch;
    model::ProjectRoots project_roots;

    // The transcript reader's share of them, with the read positions it reads (the state's own: only read).
    model::TranscriptMaps transcript_maps(const model::OffsetMap& offsets)
    {
        return {offsets, carried_meta, seen_ids, project_roots};
    }
};

// What a pass must write, and what the store accepted of it.
struct PassWrite {
    ingest::ScanOutput& scan; // its records are moved into the store and the accepted ones kept in their place
    RecordOrigins& origins;   // where each of its records came from
    const ingest::OpenCodeScan& opencode;
    const ReaderMaps& maps;
    bool write_carried_meta;
    // A re-read after a reset of every offset: a transcript record whose usage the store already holds is
    // skipped even when its model, project or (for file-timed lines) time differs from the stored row.
    // Without it, only the records of files read again from their start (`scan.reread`) are stored so.
    bool rereading;
    // The re-read after a rebuild of the damaged store (`end_rebuild_reread` in its last transaction).
    bool ends_rebuild_reread;
    // The record list as the pass began (released before the pass merges into it), and of it the records
    // shown while the store refused, which are not stored (`AppState::unstored`).
    RecordSnapshot held;
    std::span<const model::UsageRecord> unstored;
    // What the committed transactions stored: accepted records, and stored records they replaced. And the
    // stored rows that refused a record of the pass which `held` lacks (`RecordWriter::met`).
    RecordBatch added;
    std::vector<model::UsageRecord> replaced;
    std::vector<model::UsageRecord> met;
};

// Runs the pass's writes: a re-read's leading chunks of records each in a transaction of their own, then the
// rest with read positions and reader state in one. On failure, the error (its message says what failed, for
// the log); `write` then holds what the transactions committed before it.
model::Result<> store_pass(Store& store, PassWrite& write);

} // namespace veloxa::state
