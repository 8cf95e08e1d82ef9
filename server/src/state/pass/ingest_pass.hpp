#pragma once

#include "ingest/opencode_reader.hpp"
#include "ingest/transcript_reader.hpp"
#include "model/phase_timer.hpp"
#include "state/app_state.hpp"
#include "state/record_broadcast.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace veloxa::state {

// The two readers one pass runs: the real ones, or stand-ins in tests. Copies of the real ones share what
// their passes learned of the disk, so the start-up pass hands it on to the loop.
struct PassReaders {
    // The offset map comes with its version (`AppState::offsets_version`).
    std::function<ingest::ScanOutput(const model::TranscriptMaps&, std::uint64_t, std::atomic<std::uint64_t>&)>
        transcripts;
    std::function<ingest::OpenCodeScan(model::OpenCodeState&, ingest::OpenCodeMode, ingest::OpenCodeWatch&)> opencode;

    static PassReaders real(ingest::TranscriptWatch::Limits watch_limits = {});
};

enum class PassKind {
    startup, // the first pass of start-up: no counter move, no broadcast; carried_meta always written
    loop,    // a pass of the ingest loop
};

struct PassResult {
    bool stored = true;       // false when the store failed and the pass was rolled back
    std::size_t accepted = 0; // how many records the store accepted
    // The records the store accepted, counts clamped, in insertion order; left empty by start-up's pass,
    // whose records the list takes over.
    RecordBatch added;
    // Stored records that larger figures of the same Claude Code response replaced (in the store and in the
    // list), as they were stored.
    std::vector<model::UsageRecord> replaced;
    // How long each of the pass's steps took, in their order.
    model::PhaseTimes steps;
};

// One ingest pass. Under the pass mutex: lets the readers work on the reader maps with no other lock held,
// then stores offsets, reader state and records in one transaction (a re-read of every transcript stores its
// records in bounded transactions ahead of that one). Only when the last commits do the offsets change; on
// any store failure the readers' changes are taken back, so the maps are as before the pass and the same
// bytes are read again next time. What was committed is merged into the record list, with the stored rows
// that refused a record of the pass and that the list lacks (another process stored them), and for a loop
// pass counted and broadcast with the records it replaced. While the store refuses, what a pass read is shown
// in the list and the stream meanwhile (unstored_records.hpp). Each step is timed (`PassResult::steps`).
// When SQLite reported the store damaged during the pass, the store is rebuilt (`rebuild_damaged_store`), the
// record list loaded again from it, and every transcript read again from its start by the next pass.
PassResult run_ingest_pass(AppState& state, const PassReaders& readers, PassKind kind,
                           ingest::OpenCodeMode opencode_mode, std::atomic<std::uint64_t>& write_ago);

// Rebuilds the state's damaged store in place and has the next pass read every transcript again from its
// start (`reset_offsets_for_reread_locked`), so that what the damaged pages held comes back from the files; the
// pass that stores that re-read says how many records it recovered. Nothing else changes here: the caller
// loads the record list again from the new store. False when the store could not be rebuilt (said in the
// log); it is then not tried again. The caller holds the pass mutex (or is start-up, before any loop runs).
bool rebuild_store_for_reread(AppState& state);

} // namespace veloxa::state
