// The ingest pass and the loop that runs it once a second. A pass reads what is new in every transcript and
// in OpenCode's database and stores it in one transaction: read positions, reader state and records commit
// together or not at all, so a failing store never loses a record or skips bytes. Nobody else changes the
// reader maps while a pass runs (they all take the pass mutex). The offset map stays in the state for the
// handlers that show it and gets the pass's changes once they are stored; the other maps are only the
// passes' own, so a pass moves them out and back, and takes its changes back when they were not stored.
// Nothing is copied whole: an idle pass costs the status calls of the transcripts and little else.
#include "main/ingest_loop.hpp"

#include "model/in_slices.hpp"
#include "model/left_unset.hpp"
#include "model/log.hpp"
#include "model/time_format.hpp"
#include "state/reader_state_codec.hpp"
#include "state/record_writer.hpp"
#include "state/store.hpp"
#include "state/superseded_records.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <future>
#include <iterator>
#include <limits>
#include <utility>

namespace veloxa::main {

namespace {

// The reader maps that only passes use, moved out of the state for one pass.
struct ReaderMaps {
    model::CodexMetaMap codex_meta;
    model::SeenIds seen_ids;
    model::OpenCodeState opencode;
    ingest::OpenCodeWatch opencode_watch;
    model::ProjectRoots project_roots;
};

ReaderMaps take_maps(state::AppState& state)
{
    ReaderMaps maps;
    std::lock_guard meta(state.codex_meta_mutex);
    std::lock_guard seen(state.seen_ids_mutex);
    std::lock_guard opencode(state.opencode_mutex);
    std::lock_guard roots(state.project_roots_mutex);
    maps.codex_meta = std::move(state.codex_meta);
    maps.seen_ids = std::move(state.seen_ids);
    maps.opencode = std::move(state.opencode);
    maps.opencode_watch = state.opencode_watch;
    maps.project_roots = std::move(state.project_roots);
    return maps;
}

// Puts the maps back, with the offset changes of `scan` when it was stored.
void put_maps_back(state::AppState& state, ReaderMaps&& maps, const ingest::ScanOutput* stored_scan)
{
    std::lock_guard offsets(state.offsets_mutex);
    std::lock_guard meta(state.codex_meta_mutex);
    std::lock_guard seen(state.seen_ids_mutex);
    std::lock_guard opencode(state.opencode_mutex);
    std::lock_guard roots(state.project_roots_mutex);
    if (stored_scan)
        ingest::apply_offsets(state.offsets, *stored_scan);
    state.codex_meta = std::move(maps.codex_meta);
    state.seen_ids = std::move(maps.seen_ids);
    state.opencode = std::move(maps.opencode);
    state.opencode_watch = maps.opencode_watch;
    state.project_roots = std::move(maps.project_roots);
}

// Lets go of what a pass read once the store is done with it. Start-up's pass hands it to the blocking pool:
// freeing a whole history's read positions and response keys takes milliseconds that "ready" need not wait
// for, and nothing of it is used again.
void let_go_of(state::AppState& state, PassKind kind, ingest::ScanOutput& scan)
{
    if (kind == PassKind::startup && state.run_blocking) {
        auto read = std::make_shared<ingest::ScanOutput>(std::move(scan));
        state.run_blocking([read = std::move(read)]() mutable { read.reset(); });
    }
    scan = {};
}

class RecordOrigins;

// What a pass must write, and what the store accepted of it.
struct PassWrite {
    ingest::ScanOutput& scan; // its records are moved into the store and the accepted ones kept in their place
    // Where each of its records came from. A first start's records may go to the store in time order
    // (`RecordWriter::takes_time_order`), which puts each row at the end of a run of both of the store's
    // indexes instead of at a random place; they are not sent anywhere, and the record list takes them in time
    // order anyway. Their time order is then worked out beforehand here.
    RecordOrigins& origins;
    const ingest::OpenCodeScan& opencode;
    const ReaderMaps& maps;
    bool write_codex_meta;
    // A re-read after a reset of every offset: a transcript record whose usage the store already holds is
    // skipped even when its model, project or (for file-timed lines) time differs from the stored row.
    // Without it, only the records of files read again from their start (`scan.reread`) are stored so.
    bool rereading;
    // The record list as the pass began, when anything is stored under the re-read rule (released before the
    // pass merges into it).
    state::RecordSnapshot held;
    // What the committed transactions stored: accepted records, and stored records they replaced.
    state::RecordBatch added;
    std::vector<model::UsageRecord> replaced;
};

// A re-read stores its transcript records in transactions of at most this many records and about this
// long, ahead of the pass's last one, so that the store is free for others in between. That is safe for a
// re-read alone: what a committed chunk stored is usage that the next attempt skips.
constexpr std::size_t reread_chunk_records = 20000;
constexpr auto reread_chunk_time = std::chrono::milliseconds(250);
constexpr std::size_t records_between_clock_reads = 256;

// The key places of this many responses or more are found by this many threads.
constexpr std::size_t fewest_key_places_to_share = 65536;
constexpr unsigned key_place_threads = 2;

// How each transcript record of the pass came about, walked in record order. An origin's packed response key
// lies in the scan's own list, valid as long as the scan.
class RecordOrigins {
public:
    explicit RecordOrigins(const ingest::ScanOutput& scan) : scan_(scan) {}

    // Starts working out, on other cores, the scan's time order and where the response key of each of its
    // records lies, for a writer that may take them in time order: meanwhile the scan must not change. The
    // clamp warning that storing them gives is given meanwhile too, for the record that the pass's order names.
    void start_time_order()
    {
        assert(scan_.reread.empty());
        time_order_started_ = true;
        order_ = std::async(std::launch::async, [&records = scan_.records]() { return state::time_order(records); });
        key_places_ = std::async(std::launch::async, [this]() {
            find_key_places();
            state::warn_of_clamped_counts(scan_.records);
        });
    }

    // Once `start_time_order` has its results, starts moving the scan's records into time order on another
    // core, from the first place on: a record may be taken once `wait_until_placed` says it is in place. From
    // then on `of` gives each record's response key by its new place, and nothing else (the exact rule asks
    // nothing else, and none of them is read again from its start).
    void start_moving_into_time_order(ingest::ScanOutput& scan)
    {
        assert(&scan == &scan_ && order_.valid());
        key_places_.get();
        by_place_ = true;
        placed_.store(0, std::memory_order_relaxed);
        moving_ = std::async(std::launch::async, [this, &records = scan.records, order = order_.get()]() mutable {
            state::move_into_order(records, responses_by_place_, std::move(order), &placed_);
        });
    }

    // Returns once the record at `record` lies in its place: at once when no records are being moved.
    void wait_until_placed(std::size_t record)
    {
        for (std::size_t placed = placed_.load(std::memory_order_acquire); placed <= record;
             placed = placed_.load(std::memory_order_acquire))
            placed_.wait(placed, std::memory_order_acquire);
    }

    // Waits for the work started on other cores, if any: the scan's records may then change (a failed pass
    // may give up before it takes the time order).
    void finish()
    {
        if (order_.valid())
            order_.wait();
        if (key_places_.valid())
            key_places_.wait();
        if (moving_.valid())
            moving_.get();
    }

    bool time_order_started() const { return time_order_started_; }

    state::RecordOrigin of(std::size_t record)
    {
        state::RecordOrigin origin;
        if (by_place_) {
            if (const std::uint32_t key = responses_by_place_[record])
                origin.packed_response_key = scan_.responses.packed_key_at_place(key - 1);
            return origin;
        }
        while (response_ < scan_.responses.size() && scan_.responses.record(response_) < record)
            ++response_;
        if (response_ < scan_.responses.size() && scan_.responses.record(response_) == record)
            origin.packed_response_key = scan_.responses.packed_key(response_);
        origin.file_timed = listed(scan_.file_timed, file_timed_, record);
        origin.reread = listed(scan_.reread, reread_, record);
        return origin;
    }

private:
    // Where the key of each record lies (`responses_by_place_`), a few threads each taking a share of the
    // responses and of the records from the first of them to before the next share's first.
    void find_key_places()
    {
        const ingest::ResponseList& responses = scan_.responses;
        const std::size_t records = scan_.records.size();
        responses_by_place_.resize(records);
        const unsigned shares = responses.size() < fewest_key_places_to_share ? 1 : key_place_threads;
        model::in_slices(shares, responses.size(), [&](unsigned share, std::size_t first, std::size_t end) {
            const std::size_t from = share == 0 ? 0 : responses.record(first);
            const std::size_t to = end == responses.size() ? records : responses.record(end);
            std::fill(responses_by_place_.begin() + static_cast<std::ptrdiff_t>(from),
                      responses_by_place_.begin() + static_cast<std::ptrdiff_t>(to), 0);
            responses.for_each_key_place(first, end, [&](std::size_t record, ingest::ResponseList::KeyPlace key) {
                responses_by_place_[record] = key + 1;
            });
        });
    }

    // Whether the ascending `positions` hold `record`; `cursor` moves past the positions before it.
    static bool listed(const std::vector<std::size_t>& positions, std::size_t& cursor, std::size_t record)
    {
        while (cursor < positions.size() && positions[cursor] < record)
            ++cursor;
        return cursor < positions.size() && positions[cursor] == record;
    }

    const ingest::ScanOutput& scan_;
    // One past where the packed key of the record at each place lies in the scan's response list, 0 for
    // none; only once the records are sorted by time.
    std::vector<std::uint32_t, model::LeftUnset<std::uint32_t>> responses_by_place_;
    std::future<state::TimeOrder> order_;
    std::future<void> key_places_;
    std::future<void> moving_;
    // How many places from the first hold their records while they are moved, all of them otherwise.
    std::atomic<std::size_t> placed_{std::numeric_limits<std::size_t>::max()};
    bool time_order_started_ = false;
    bool by_place_ = false; // the records are taken in time order
    std::size_t response_ = 0;
    std::size_t file_timed_ = 0;
    std::size_t reread_ = 0;
};

// Runs the pass's writes: a re-read's leading chunks of records each in a transaction of their own, then the
// rest with read positions and reader state in one. The error text on failure; `write` then holds what the
// transactions committed before it.
std::optional<std::string> store_pass(state::Store& store, PassWrite& write)
{
    std::vector<model::UsageRecord>& records = write.scan.records;
    const std::size_t record_count = records.size();
    state::RecordWriter writer(write.rereading ? state::StoreRule::reread : state::StoreRule::exact);
    writer.look_first_in(write.held);
    writer.keep_in(records);
    writer.reserve(record_count, write.scan.responses.size());
    RecordOrigins& origins = write.origins;
    std::size_t next = 0;

    state::RecordWriter::Mark last_commit;
    auto take_committed = [&]() {
        writer.rewind(last_commit);
        write.added = writer.take_added();
        write.replaced = writer.take_replaced();
    };
    auto fail = [&](state::StoreSession& session, std::string what) -> std::optional<std::string> {
        origins.finish();
        std::string message = std::move(what);
        if (const char* text = sqlite3_errmsg(session.connection()))
            message += std::string(": ") + text;
        message += " (SQLite code " + std::to_string(sqlite3_extended_errcode(session.connection()));
        if (const char* file = sqlite3_db_filename(session.connection(), "main"); file && *file)
            message += std::string(" in ") + model::escape_for_log(file);
        message += ")";
        state::rollback(session);
        take_committed();
        return message;
    };
    using Clock = std::chrono::steady_clock;
    auto store_records = [&](state::StoreSession& session, std::size_t end,
                             Clock::time_point until = Clock::time_point::max()) {
        for (std::size_t stored = 1; next < end; ++next, ++stored) {
            origins.wait_until_placed(next);
            if (!writer.store(session, std::move(records[next]), origins.of(next)))
                return false;
            if (stored % records_between_clock_reads == 0 && Clock::now() >= until) {
                ++next;
                break;
            }
        }
        return true;
    };

    while (write.rereading && record_count - next > reread_chunk_records) {
        {
            state::StoreSession session(store);
            if (!state::begin_immediate(session).ok())
                return fail(session, "begin");
            if (!store_records(session, next + reread_chunk_records, Clock::now() + reread_chunk_time) ||
                !writer.flush(session))
                return fail(session, "storing records");
            if (!state::commit(session).ok())
                return fail(session, "commit");
            last_commit = writer.mark();
        }
        // Nothing of a re-read is published before its last transaction: its log is copied on the way.
        state::checkpoint_log_if_due(store);
    }

    state::StoreSession session(store);
    if (!state::begin_immediate(session).ok())
        return fail(session, "begin");
    // The time order is worked out on other cores while the store takes the reader state. Records that go in
    // the pass's order are moved into the store from the first on, so nothing else may read them meanwhile.
    const bool in_time_order = origins.time_order_started() && next == 0 &&
                               writer.takes_time_order(session, !write.scan.responses.empty());
    if (!in_time_order)
        origins.finish();
    if (!write.scan.learned.empty() &&
        !state::kv_set(session, "proj_roots", state::write_proj_roots(write.maps.project_roots)).ok())
        return fail(session, "saving project roots");
    if (write.opencode.changed &&
        !state::kv_set(session, "oc_state", state::oc_state_to_json(write.maps.opencode)).ok())
        return fail(session, "saving OpenCode totals");
    if (write.write_codex_meta &&
        !state::kv_set(session, "codex_meta", state::write_codex_meta(write.maps.codex_meta)).ok())
        return fail(session, "saving Codex metadata");
    if (in_time_order)
        origins.start_moving_into_time_order(write.scan);
    if (!store_records(session, record_count))
        return fail(session, "storing records");
    origins.finish();
    if (!writer.flush(session))
        return fail(session, "storing records");
    // OpenCode's totals are not reset by a re-read, so its records are always new usage.
    state::RecordWriter opencode_writer(state::StoreRule::exact);
    for (const model::UsageRecord& record : write.opencode.records) {
        if (!opencode_writer.store(session, record))
            return fail(session, "storing records");
    }
    if (!opencode_writer.flush(session))
        return fail(session, "storing records");
    // The read positions go last, the reader state first: a first start's thousands of positions change
    // pages all over their table, which would otherwise push the records' pages out of SQLite's cache, and a
    // page that goes to the log and is changed again later (the kv page) makes the commit read and write
    // every frame after it once more.
    if (!write.scan.offsets.empty() && !state::save_file_offsets(session, write.scan.offsets).ok())
        return fail(session, "saving read positions");
    // The log is copied after the pass (by the loop), not before what it stored is in use.
    if (!state::commit_leaving_checkpoint(session).ok())
        return fail(session, "commit");
    last_commit = writer.mark();
    take_committed();
    std::vector<model::UsageRecord> opencode_added = opencode_writer.take_added();
    write.added.insert(write.added.end(), std::make_move_iterator(opencode_added.begin()),
                       std::make_move_iterator(opencode_added.end()));
    return std::nullopt;
}

} // namespace

PassReaders PassReaders::real(ingest::TranscriptWatch::Limits watch_limits)
{
    PassReaders readers;
    // One watch for every pass these readers run (they hold the pass mutex, one at a time).
    auto disk = std::make_shared<ingest::TranscriptWatch>(watch_limits);
    readers.transcripts = [disk](const model::OffsetMap& offsets, std::uint64_t offsets_version,
                                 model::CodexMetaMap& meta, model::SeenIds& seen, std::atomic<std::uint64_t>& write_ago,
                                 model::ProjectRoots& roots) {
        return ingest::scan_jsonl_sources(offsets, meta, seen, write_ago, roots, disk.get(), offsets_version);
    };
    readers.opencode = [](model::OpenCodeState& state, ingest::OpenCodeMode mode, ingest::OpenCodeWatch& watch) {
        return ingest::read_opencode_db(state, mode, watch);
    };
    return readers;
}

PassResult run_ingest_pass(state::AppState& state, const PassReaders& readers, PassKind kind,
                           ingest::OpenCodeMode opencode_mode, std::atomic<std::uint64_t>& write_ago)
{
    // 1. Take the passes' own maps. The offset map is only read, so it stays in the state: its writers all
    //    hold the pass mutex, which makes reading it without its own mutex safe here.
    std::lock_guard pass(state.pass_mutex);
    ReaderMaps maps = take_maps(state);

    // 2. Read with no lock held.
    ingest::ScanOutput scan =
        readers.transcripts(state.offsets, state.offsets_version, maps.codex_meta, maps.seen_ids, write_ago,
                            maps.project_roots);
    // A first start's records may be stored in time order (see `PassWrite::origins`): that order is worked
    // out from here on, while OpenCode's database is read and the store takes the reader state.
    RecordOrigins origins(scan);
    if (kind == PassKind::startup && !state.reread_pending && scan.reread.empty() && state.store)
        origins.start_time_order();
    ingest::OpenCodeScan opencode = readers.opencode(maps.opencode, opencode_mode, maps.opencode_watch);
    // A first start's reading threads leave freed memory in their heaps; storing needs room of its own for the
    // keys it writes, so that memory goes back to the system before it.
    if (kind == PassKind::startup)
        ::malloc_trim(0);

    const bool returned_records = !scan.records.empty() || !opencode.records.empty();
    PassWrite write{scan,
                    origins,
                    opencode,
                    maps,
                    kind == PassKind::startup || returned_records || scan.codex_meta_changed,
                    state.reread_pending,
                    {},
                    {},
                    {}};
    if (write.rereading || !scan.reread.empty()) {
        std::lock_guard lock(state.records_mutex);
        write.held = state.records.snapshot();
    }
    const bool anything_to_store = !scan.offsets.empty() || !scan.learned.empty() || opencode.changed ||
                                   returned_records || write.write_codex_meta;

    // 3. Store it all: one transaction, or a re-read's chunks and then one.
    bool stored = true;
    if (anything_to_store && state.store) {
        if (auto error = store_pass(*state.store, write)) {
            // Take the pass's changes back and forget what OpenCode's watch saw, so all of it is read again
            // by the next pass. Say so once per run of failures.
            std::move(scan.undo).restore(maps.codex_meta, maps.seen_ids, maps.project_roots);
            ingest::undo_opencode_scan(maps.opencode, opencode);
            maps.opencode_watch = {};
            put_maps_back(state, std::move(maps), nullptr);
            if (!std::exchange(state.store_failing, true))
                model::log_line("ingest pass not stored, will retry: " + *error);
            stored = false;
        } else {
            state.store_failing = false;
        }
    }
    if (stored) {
        // Every transcript has been read again from its start and that is stored: later passes read only
        // new lines, whose records are stored by the exact-duplicate rule alone.
        state.reread_pending = false;
        // 4. Put the pass's maps and offsets into the state.
        put_maps_back(state, std::move(maps), &scan);
    }

    origins.finish();

    // 5. What the store committed goes into the list (a failed re-read may have committed chunks of it). The
    //    rest of what the pass read goes first, so that the list's merge never holds it.
    write.held.reset();
    let_go_of(state, kind, scan);
    PassResult result;
    result.stored = stored;
    result.accepted = write.added.size();
    result.added = std::move(write.added);
    result.replaced = std::move(write.replaced);
    if (result.added.empty() && result.replaced.empty())
        return result;
    {
        std::lock_guard lock(state.records_mutex);
        if (!result.replaced.empty())
            state::remove_superseded(state.records.edit(), result.replaced);
        // Start-up's records are not sent anywhere: the list takes them over, with no copy.
        if (kind == PassKind::startup)
            state.records.add(std::move(result.added));
        else
            state.records.add(result.added);
    }
    if (kind == PassKind::loop) {
        state.change_counter.fetch_add(1);
        state::RecordChange change;
        change.added = result.added;
        change.replaced = result.replaced;
        state.broadcast->send(std::move(change));
    }
    return result;
}

void prune_records(state::AppState& state, std::int64_t cutoff_ms)
{
    bool dropped = false;
    {
        std::lock_guard lock(state.records_mutex);
        auto& records = state.records.edit();
        auto keep = std::lower_bound(records.begin(), records.end(), cutoff_ms,
                                     [](const model::UsageRecord& record, std::int64_t t) { return record.t < t; });
        dropped = keep != records.begin();
        records.erase(records.begin(), keep);
    }
    state.change_counter.fetch_add(1);
    if (dropped) {
        state::RecordChange change;
        change.dropped_before = cutoff_ms;
        state.broadcast->send(std::move(change));
    }
}

IngestLoop::IngestLoop(std::shared_ptr<state::AppState> state, PassReaders readers)
    : state_(std::move(state))
    , readers_(std::move(readers))
{
}

IngestLoop::~IngestLoop() { stop(); }

void IngestLoop::start()
{
    thread_ = std::thread([this]() { run(); });
}

void IngestLoop::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void IngestLoop::run()
{
    std::uint64_t passes = 0;
    for (;;) {
        run_ingest_pass(*state_, readers_, PassKind::loop, ingest::OpenCodeMode::Records, state_->write_ago);
        if (++passes % prune_every_passes == 0)
            prune_records(*state_, model::now_ms() - memory_retention_ms);
        const auto pass_end = std::chrono::steady_clock::now();
        // The store's log is copied once what the pass stored is counted and sent, and that copy does not
        // delay the next pass.
        if (state_->store)
            state::checkpoint_log_if_due(*state_->store);
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, pass_end + pause_between_passes, [this]() { return stopping_; }))
            return;
    }
}

} // namespace veloxa::main
