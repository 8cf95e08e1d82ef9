// One ingest pass, from reading to the broadcast. A pass reads what is new in every transcript and in
// OpenCode's database and stores it in one transaction: read positions, reader state and records commit
// together or not at all, so a failing store never loses a record or skips bytes. Nobody else changes the
// reader maps while a pass runs (they all take the pass mutex). The offset map stays in the state for the
// handlers that show it and gets the pass's changes once they are stored; the other maps are only the
// passes' own, so a pass moves them out and back, and takes its changes back when they were not stored.
// Nothing is copied whole: an idle pass costs the status calls of the transcripts and little else.
#include "state/pass/ingest_pass.hpp"

#include "model/log.hpp"
#include "model/parallel.hpp"
#include "state/pass/pass_store.hpp"
#include "state/pass/record_origins.hpp"
#include "state/pass/rescan.hpp"
#include "state/store/store.hpp"
#include "state/superseded_records.hpp"
#include "state/pass/unstored_records.hpp"

#include <malloc.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace veloxa::state {
namespace {

ReaderMaps take_maps(AppState& state)
{
    ReaderMaps maps;
    std::lock_guard meta(state.carried_meta_mutex);
    std::lock_guard seen(state.seen_ids_mutex);
    std::lock_guard opencode(state.opencode_mutex);
    std::lock_guard roots(state.project_roots_mutex);
    maps.carried_meta = std::move(state.carried_meta);
    maps.seen_ids = std::move(state.seen_ids);
    maps.opencode = std::move(state.opencode);
    maps.opencode_watch = state.opencode_watch;
    maps.project_roots = std::move(state.project_roots);
    return maps;
}

// A first start's read positions, one for every transcript, are put into a map of their own on another core
// while the store takes them: the state's map is empty then, so that map is the one `apply_offsets` would
// make of it. Nothing else, since every other pass has few or none to put in.
model::BackgroundCall<model::OffsetMap> apply_offsets_aside(const AppState& state, PassKind kind,
                                                           const ingest::ScanOutput& scan)
{
    if (kind != PassKind::startup || !state.offsets.empty() || scan.offsets.empty())
        return {};
    return model::BackgroundCall<model::OffsetMap>([&scan] {
        model::OffsetMap offsets;
        ingest::apply_offsets(offsets, scan);
        return offsets;
    });
}

// Puts the maps back, with the offset changes of `scan` when it was stored (`aside`, when they were put into a
// map of their own).
void put_maps_back(AppState& state, ReaderMaps&& maps, const ingest::ScanOutput* stored_scan,
                   model::BackgroundCall<model::OffsetMap>& aside)
{
    std::optional<model::OffsetMap> applied;
    if (aside.pending()) {
        applied = aside.get();
        if (!stored_scan)
            applied.reset();
    }
    std::lock_guard offsets(state.offsets_mutex);
    std::lock_guard meta(state.carried_meta_mutex);
    std::lock_guard seen(state.seen_ids_mutex);
    std::lock_guard opencode(state.opencode_mutex);
    std::lock_guard roots(state.project_roots_mutex);
    if (applied)
        state.offsets = std::move(*applied);
    else if (stored_scan)
        ingest::apply_offsets(state.offsets, *stored_scan);
    state.carried_meta = std::move(maps.carried_meta);
    state.seen_ids = std::move(maps.seen_ids);
    state.opencode = std::move(maps.opencode);
    state.opencode_watch = maps.opencode_watch;
    state.project_roots = std::move(maps.project_roots);
}

// What the pass must write: its records, OpenCode's, and the reader state that changed. The writer holds
// the records against the list as the pass began: a re-read, and a pass with files read again from their
// start, look for each record's usage there first, and a stored row that refuses a record is added to the
// list when it is not there.
PassWrite plan_write(AppState& state, PassKind kind, ingest::ScanOutput& scan, RecordOrigins& origins,
                     const ingest::OpenCodeScan& opencode, const ReaderMaps& maps)
{
    const bool returned_records = !scan.records.empty() || !opencode.records.empty();
    PassWrite write{scan,
                    origins,
                    opencode,
                    maps,
                    kind == PassKind::startup || returned_records || scan.carried_meta_changed,
                    state.reread_pending,
                    state.reread_pending && state.rebuilt_store_records.has_value(),
                    {},
                    state.unstored.shown,
                    {},
                    {},
                    {}};
    std::lock_guard lock(state.records_mutex);
    write.held = state.records.snapshot();
    return write;
}

// Whether the pass has anything for the store.
bool has_anything_to_store(const PassWrite& write)
{
    return write.ends_rebuild_reread || !write.scan.offsets.empty() || !write.scan.changed_roots.empty() || write.opencode.changed ||
           !write.scan.records.empty() || !write.opencode.records.empty() || write.write_carried_meta;
}

// Stores the pass; false when the store failed. The pass's changes are then taken back and what OpenCode's
// watch saw is forgotten, so all of it is read again by the next pass, and meanwhile what it read is shown
// (into `shown`; not when a re-read's chunks were stored, which the list takes). The first failure of a run
// is said, with how many records wait, and so is the pass that stores again; a store opened read-only is
// opened again for writing once it can be written.
bool store_or_take_back(AppState& state, PassWrite& write, ReaderMaps& maps, ingest::OpenCodeScan& opencode,
                        RecordChange& shown)
{
    if (!has_anything_to_store(write) || !state.store)
        return true;
    const ShowRule rule = write.rereading ? ShowRule::reread : ShowRule::exact;
    const std::vector<ReadRecord> read = copy_to_show(state.unstored, write.held.records(), write.scan,
                                                      opencode.records, rule, state.refused_passes > 0);
    const std::size_t read_records = write.scan.records.size() + opencode.records.size();
    if (const model::Result<> stored = store_pass(*state.store, write); !stored) {
        std::move(write.scan.undo).restore(maps.transcript_maps(state.offsets));
        ingest::undo_opencode_scan(maps.opencode, opencode);
        maps.opencode_watch = {};
        write.held.reset();
        if (write.added.empty())
            shown = show_unstored(state, read, rule);
        if (state.store->stopped_for_exit())
            return false; // the process is ending: its next start reads all of it again
        if (state.refused_passes++ == 0)
            model::log_line(refused_pass_line(read_records, state.unstored.shown.size(), stored.error().message));
        if (reopen_if_read_only(*state.store))
            model::log_line("the store can be written again: opened again for writing");
        return false;
    }
    if (const std::uint64_t refused = std::exchange(state.refused_passes, 0); refused > 0)
        model::log_line("ingest pass stored after " + std::to_string(refused) + " refused: " +
                        std::to_string(write.added.size()) + " new records");
    if (write.ends_rebuild_reread) {
        model::log_line("store rebuilt: " + std::to_string(*state.rebuilt_store_records) +
                        " records kept from the damaged store, " + std::to_string(write.added.size()) +
                        " recovered from the transcripts");
        state.rebuilt_store_records.reset();
    }
    return true;
}

// A pass that moved this many read positions, or read this many records, leaves much freed memory in the
// heaps of the threads that read and merged it (a first start, a rescan, a history copied in).
constexpr std::size_t many_positions = 1000;
constexpr std::size_t many_records = 10000;

// Frees what a pass read once the store is done with it. Start-up's pass hands it to the blocking pool:
// freeing a whole history's read positions and response keys takes milliseconds that "ready" need not wait
// for, and nothing of it is used again. After a pass that read much, the freed memory goes back to the
// system: the heaps would otherwise keep it, the idle server's for good.
void free_pass_reading(AppState& state, PassKind kind, ingest::ScanOutput& scan)
{
    const bool read_much = scan.offsets.size() + scan.unstored.size() >= many_positions ||
                           scan.records.size() >= many_records;
    if (kind == PassKind::startup && state.run_blocking) {
        auto read = std::make_shared<ingest::ScanOutput>(std::move(scan));
        state.run_blocking([read = std::move(read)]() mutable {
            read.reset();
            ::malloc_trim(0);
        });
        scan = {};
        return;
    }
    scan = {};
    if (read_much)
        ::malloc_trim(0);
}

// What a stored pass changes in the record list. The records shown while the store refused are in the list
// already and were sent: of those the store took, only the others are new to the list (`fresh`, when any
// were shown); those the store does not hold leave it, with the records replaced, and the stored records
// that shown ones hid and the store still holds come back (`settled`). Rows that refused a record of the
// pass and that the list lacks join it (`from_store`).
struct ListChange {
    std::optional<std::vector<model::UsageRecord>> fresh;
    std::vector<model::UsageRecord> removed;
    SettledRecords settled;
    std::vector<model::UsageRecord> from_store;

    const std::vector<model::UsageRecord>& added(const PassResult& result) const
    {
        return fresh ? *fresh : result.added;
    }
    bool empty(const PassResult& result) const
    {
        return added(result).empty() && removed.empty() && settled.restored.empty() && from_store.empty();
    }
};

ListChange settle_shown(AppState& state, const PassResult& result, bool any_met)
{
    ListChange change;
    if (result.stored && !state.unstored.empty()) {
        change.fresh = result.added;
        change.removed = result.replaced;
        change.settled = settle_unstored(state, *change.fresh, change.removed);
        change.removed.insert(change.removed.end(), change.settled.unshown.begin(), change.settled.unshown.end());
    } else if (!result.replaced.empty() || any_met) {
        change.removed = result.replaced;
    }
    return change;
}

// The rows of `met` that the list lacks, once: rows that another process stored (a store shared over a
// network folder, a second server), which the list must count as the store does. Those that the pass
// replaced are gone from the store, and those older than what the list keeps since it was pruned stay out.
std::vector<model::UsageRecord> unlisted_rows(const AppState& state, std::vector<model::UsageRecord> met,
                                              std::span<const model::UsageRecord> removed)
{
    std::vector<model::UsageRecord> unlisted;
    const std::vector<model::UsageRecord>& list = state.records.list();
    for (model::UsageRecord& row : met) {
        if (row.t < state.pruned_before || holds_record(list, row) ||
            std::find(removed.begin(), removed.end(), row) != removed.end() ||
            std::find(unlisted.begin(), unlisted.end(), row) != unlisted.end())
            continue;
        unlisted.push_back(std::move(row));
    }
    return unlisted;
}

// The stored records into the record list, in place of those they replaced, and the rows met that it
// lacks. Start-up's records are not sent anywhere: the list takes them over, with no copy.
void add_to_list(AppState& state, PassKind kind, PassResult& result, ListChange& change,
                 std::vector<model::UsageRecord> met)
{
    std::lock_guard lock(state.records_mutex);
    if (!change.removed.empty())
        remove_superseded(state.records.edit(), change.removed);
    if (kind == PassKind::startup) {
        state.records.add(std::move(change.fresh ? *change.fresh : result.added));
        result.added.clear();
    } else {
        state.records.add(change.added(result));
    }
    state.records.add(change.settled.restored);
    change.from_store = unlisted_rows(state, std::move(met), change.removed);
    state.records.add(change.from_store);
}

// The change counted, and sent to the stream's clients.
void broadcast(AppState& state, RecordChange change)
{
    state.change_counter.fetch_add(1);
    state.broadcast->send(std::move(change));
}

// After a pass in which the store was found damaged: the store rebuilt, and the record list loaded again from
// it, which the stream's clients fetch again. The next pass reads every transcript again from its start.
void recover_damaged_store(AppState& state)
{
    std::lock_guard pass(state.pass_mutex);
    if (!rebuild_store_for_reread(state))
        return;
    std::vector<model::UsageRecord> records = load_records(*state.store);
    {
        std::lock_guard lock(state.records_mutex);
        state.records = std::move(records);
    }
    broadcast(state, RecordChange::reload_all());
}

// The steps of one pass, each timed into `steps`.
PassResult run_pass_steps(AppState& state, const PassReaders& readers, PassKind kind,
                          ingest::OpenCodeMode opencode_mode, std::atomic<std::uint64_t>& write_ago,
                          model::PhaseTimes& steps);

} // namespace

PassReaders PassReaders::real(ingest::TranscriptWatch::Limits watch_limits)
{
    PassReaders readers;
    // One watch for every pass these readers run (they hold the pass mutex, one at a time).
    auto disk = std::make_shared<ingest::TranscriptWatch>(watch_limits);
    readers.transcripts = [disk](const model::TranscriptMaps& maps, std::uint64_t offsets_version,
                                 std::atomic<std::uint64_t>& write_ago) {
        return ingest::scan_jsonl_sources(maps, write_ago, disk.get(), offsets_version);
    };
    readers.opencode = [](model::OpenCodeState& state, ingest::OpenCodeMode mode, ingest::OpenCodeWatch& watch) {
        return ingest::read_opencode_db(state, mode, watch);
    };
    return readers;
}

bool rebuild_store_for_reread(AppState& state)
{
    if (!state.store || state.rebuild_failed)
        return false;
    const model::Result<RebuiltStore> rebuilt = rebuild_damaged_store(*state.store);
    if (!rebuilt) {
        state.rebuild_failed = true;
        return false;
    }
    reset_offsets_for_reread_locked(state);
    state.rebuilt_store_records = rebuilt->records;
    state.unstored = {};
    state.refused_passes = 0;
    return true;
}

PassResult run_ingest_pass(AppState& state, const PassReaders& readers, PassKind kind,
                           ingest::OpenCodeMode opencode_mode, std::atomic<std::uint64_t>& write_ago)
{
    model::PhaseTimes steps;
    PassResult result = run_pass_steps(state, readers, kind, opencode_mode, write_ago, steps);
    result.steps = std::move(steps);
    if (state.store && state.store->found_damaged())
        recover_damaged_store(state);
    return result;
}

namespace {

PassResult run_pass_steps(AppState& state, const PassReaders& readers, PassKind kind,
                          ingest::OpenCodeMode opencode_mode, std::atomic<std::uint64_t>& write_ago,
                          model::PhaseTimes& steps)
{
    // 1. Take the passes' own maps. The offset map is only read, so it stays in the state: its writers all
    //    hold the pass mutex, which makes reading it without its own mutex safe here.
    std::lock_guard pass(state.pass_mutex);
    model::PhaseTimer timer(steps, "take the maps");
    ReaderMaps maps = take_maps(state);

    // 2. Read with no lock held: the transcripts' new lines parsed into records, repeated lines and the lines
    //    of one response kept once (`ingest::scan_jsonl_sources`), then OpenCode's database. A first start's
    //    records may be stored in time order (`RecordOrigins`): that order is worked out from the end of the
    //    transcripts' reading on, while OpenCode's database is read and the store takes the reader state.
    timer.next("read the transcripts");
    ingest::ScanOutput scan =
        readers.transcripts(maps.transcript_maps(state.offsets), state.offsets_version, write_ago);
    RecordOrigins origins(scan);
    if (kind == PassKind::startup && !state.reread_pending && scan.reread.empty() && state.store)
        origins.start_time_order(state.store->clamp_warning());
    timer.next("read OpenCode");
    ingest::OpenCodeScan opencode = readers.opencode(maps.opencode, opencode_mode, maps.opencode_watch);
    // A first start's reading threads leave freed memory in their heaps; storing needs room of its own for the
    // keys it writes, so that memory goes back to the system before it.
    if (kind == PassKind::startup)
        ::malloc_trim(0);

    // 3. Store it all, each usage counted once against what the store holds (`store_pass`): one transaction,
    //    or a re-read's chunks and then one.
    timer.next("store");
    PassWrite write = plan_write(state, kind, scan, origins, opencode, maps);
    RecordChange shown;
    model::BackgroundCall<model::OffsetMap> offsets_aside = apply_offsets_aside(state, kind, scan);
    const bool stored = store_or_take_back(state, write, maps, opencode, shown);

    // 4. Put the pass's maps into the state, and its offsets once they are stored. Every transcript that had
    //    to be read again from its start has been, and that is stored: later passes read only new lines,
    //    whose records are stored by the exact-duplicate rule alone.
    timer.next("put the maps back");
    if (stored)
        state.reread_pending = false;
    put_maps_back(state, std::move(maps), stored ? &scan : nullptr, offsets_aside);
    origins.finish();

    // 5. What the store committed goes into the list (a failed re-read may have committed chunks of it), with
    //    the rows it met that the list lacks. The rest of what the pass read goes first, so that the list's
    //    merge never holds it.
    timer.next("update the list");
    write.held.reset();
    free_pass_reading(state, kind, scan);
    PassResult result{stored, write.added.size(), std::move(write.added), std::move(write.replaced), {}};
    if (kind == PassKind::loop && (!shown.added.empty() || !shown.replaced.empty()))
        broadcast(state, std::move(shown));
    ListChange change = settle_shown(state, result, !write.met.empty());
    if (!change.empty(result) || !write.met.empty())
        add_to_list(state, kind, result, change, std::move(write.met));
    if (kind == PassKind::startup)
        result.added.clear();

    // 6. A loop pass's change is counted and broadcast.
    timer.next("broadcast");
    if (kind == PassKind::loop && !change.empty(result)) {
        RecordChange sent;
        sent.added = change.added(result);
        sent.added.insert(sent.added.end(), change.settled.restored.begin(), change.settled.restored.end());
        sent.added.insert(sent.added.end(), change.from_store.begin(), change.from_store.end());
        sent.replaced = std::move(change.removed);
        broadcast(state, std::move(sent));
    }
    return result;
}

} // namespace

} // namespace veloxa::state
