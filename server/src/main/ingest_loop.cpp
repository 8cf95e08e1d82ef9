// The ingest pass and the loop that runs it once a second. A pass reads what is new in every transcript and
// in OpenCode's database and stores it in one transaction: read positions, reader state and records commit
// together or not at all, so a failing store never loses a record or skips bytes. Nobody else changes the
// reader maps while a pass runs (they all take the pass mutex), and the state always holds complete maps.
#include "main/ingest_loop.hpp"

#include "model/log.hpp"
#include "model/time_format.hpp"
#include "state/reader_state_codec.hpp"
#include "state/same_usage.hpp"
#include "state/store.hpp"
#include "state/superseded_records.hpp"

#include <algorithm>

namespace veloxa::main {

namespace {

// The five reader maps of one pass.
struct ReaderMaps {
    model::OffsetMap offsets;
    model::CodexMetaMap codex_meta;
    model::SeenIds seen_ids;
    model::OpenCodeState opencode;
    ingest::OpenCodeWatch opencode_watch;
    model::ProjectRoots project_roots;
};

ReaderMaps copy_maps(state::AppState& state)
{
    ReaderMaps maps;
    std::lock_guard offsets(state.offsets_mutex);
    std::lock_guard meta(state.codex_meta_mutex);
    std::lock_guard seen(state.seen_ids_mutex);
    std::lock_guard opencode(state.opencode_mutex);
    std::lock_guard roots(state.project_roots_mutex);
    maps.offsets = state.offsets;
    maps.codex_meta = state.codex_meta;
    maps.seen_ids = state.seen_ids;
    maps.opencode = state.opencode;
    maps.opencode_watch = state.opencode_watch;
    maps.project_roots = state.project_roots;
    return maps;
}

void put_maps_back(state::AppState& state, ReaderMaps&& maps)
{
    std::lock_guard offsets(state.offsets_mutex);
    std::lock_guard meta(state.codex_meta_mutex);
    std::lock_guard seen(state.seen_ids_mutex);
    std::lock_guard opencode(state.opencode_mutex);
    std::lock_guard roots(state.project_roots_mutex);
    state.offsets = std::move(maps.offsets);
    state.codex_meta = std::move(maps.codex_meta);
    state.seen_ids = std::move(maps.seen_ids);
    state.opencode = std::move(maps.opencode);
    state.opencode_watch = maps.opencode_watch;
    state.project_roots = std::move(maps.project_roots);
}

// What a pass must write, and what the store accepted of it.
struct PassWrite {
    const ingest::ScanOutput& scan;
    const ingest::OpenCodeScan& opencode;
    const ReaderMaps& maps;
    bool write_codex_meta;
    // A re-read after a reset of every offset: a transcript record whose usage the store already holds is
    // skipped even when its model or project differs from the stored row. Without it, only the records of
    // files read again from their start (`scan.reread`) are checked so.
    bool rereading;
    state::RecordBatch added;
};

// Runs the pass's writes inside one transaction; the error text on failure (then nothing was written).
std::optional<std::string> store_pass(state::Store& store, PassWrite& write)
{
    state::StoreSession session(store);
    auto failure = [&session](std::string what) -> std::optional<std::string> {
        std::string message = std::move(what);
        if (const char* text = sqlite3_errmsg(session.connection()))
            message += std::string(": ") + text;
        state::rollback(session);
        return message;
    };

    if (!state::begin_immediate(session).ok())
        return failure("begin");
    if (!write.scan.offsets.empty() && !state::save_file_offsets(session, write.scan.offsets).ok())
        return failure("saving read positions");
    if (!write.scan.learned.empty() &&
        !state::kv_set(session, "proj_roots", state::write_proj_roots(write.maps.project_roots)).ok())
        return failure("saving project roots");
    if (write.opencode.changed &&
        !state::kv_set(session, "oc_state", state::oc_state_to_json(write.maps.opencode)).ok())
        return failure("saving OpenCode totals");
    if (!write.scan.superseded.empty() && !state::delete_superseded(session, write.scan.superseded).ok())
        return failure("replacing grown responses");
    auto insert_all = [&](const std::vector<model::UsageRecord>& records, auto&& is_reread) -> bool {
        for (std::size_t k = 0; k < records.size(); ++k) {
            model::UsageRecord clamped = records[k];
            state::clamp_token_counts(clamped);
            clamped = state::stored_form(clamped);
            // A re-read line that got another model or project than the stored row is the same usage.
            if (is_reread(k) && state::store_holds_same_usage(session, clamped))
                continue;
            switch (state::insert_record(session, clamped)) {
            case state::InsertResult::added: write.added.push_back(std::move(clamped)); break;
            case state::InsertResult::duplicate: break;
            case state::InsertResult::failed: return false;
            }
        }
        return true;
    };
    auto transcript_reread = [&write](std::size_t k) {
        return write.rereading || std::binary_search(write.scan.reread.begin(), write.scan.reread.end(), k);
    };
    // OpenCode's totals are not reset by a re-read, so its records are always new usage.
    auto never = [](std::size_t) { return false; };
    if (!insert_all(write.scan.records, transcript_reread) || !insert_all(write.opencode.records, never))
        return failure("storing records");
    if (write.write_codex_meta &&
        !state::kv_set(session, "codex_meta", state::write_codex_meta(write.maps.codex_meta)).ok())
        return failure("saving Codex metadata");
    if (!state::commit(session).ok())
        return failure("commit");
    return std::nullopt;
}

// Merges `added` (stably sorted by time) into the sorted list: new records follow older ones of the same
// millisecond.
void merge_records(std::vector<model::UsageRecord>& records, const state::RecordBatch& added)
{
    auto by_time = [](const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; };
    const auto old_size = static_cast<std::ptrdiff_t>(records.size());
    records.insert(records.end(), added.begin(), added.end());
    std::stable_sort(records.begin() + old_size, records.end(), by_time);
    std::inplace_merge(records.begin(), records.begin() + old_size, records.end(), by_time);
}

} // namespace

PassReaders PassReaders::real()
{
    PassReaders readers;
    readers.transcripts = [](model::OffsetMap& offsets, model::CodexMetaMap& meta, model::SeenIds& seen,
                             std::atomic<std::uint64_t>& write_ago, model::ProjectRoots& roots) {
        return ingest::scan_jsonl_sources(offsets, meta, seen, write_ago, roots);
    };
    readers.opencode = [](model::OpenCodeState& state, ingest::OpenCodeMode mode, ingest::OpenCodeWatch& watch) {
        return ingest::read_opencode_db(state, mode, watch);
    };
    return readers;
}

PassResult run_ingest_pass(state::AppState& state, const PassReaders& readers, PassKind kind,
                           ingest::OpenCodeMode opencode_mode, std::atomic<std::uint64_t>& write_ago)
{
    // 1. Take copies of the maps; the state keeps its own until the pass has stored what it read.
    std::lock_guard pass(state.pass_mutex);
    ReaderMaps maps = copy_maps(state);
    const model::CodexMetaMap meta_before = maps.codex_meta;

    // 2. Read with no lock held.
    ingest::ScanOutput scan =
        readers.transcripts(maps.offsets, maps.codex_meta, maps.seen_ids, write_ago, maps.project_roots);
    ingest::OpenCodeScan opencode = readers.opencode(maps.opencode, opencode_mode, maps.opencode_watch);

    const bool returned_records = !scan.records.empty() || !opencode.records.empty();
    PassWrite write{scan,
                    opencode,
                    maps,
                    kind == PassKind::startup || returned_records || maps.codex_meta != meta_before,
                    state.reread_pending,
                    {}};
    const bool anything_to_store = !scan.offsets.empty() || !scan.learned.empty() || opencode.changed ||
                                   returned_records || !scan.superseded.empty() || write.write_codex_meta;

    // 3. Store it all in one transaction.
    static std::atomic<bool> failing{false};
    if (anything_to_store && state.store) {
        if (auto error = store_pass(*state.store, write)) {
            // Keep the state's maps as they were and forget what OpenCode's watch saw, so all of it is read
            // again by the next pass. Say so once per run of failures.
            {
                std::lock_guard lock(state.opencode_mutex);
                state.opencode_watch = {};
            }
            if (!failing.exchange(true))
                model::log_line("ingest pass not stored, will retry: " + *error);
            return {false, {}};
        }
        failing = false;
    }
    // Every transcript has been read again from its start and that is stored: later passes read only new
    // lines, whose records are stored by the exact-duplicate rule alone.
    state.reread_pending = false;

    // 4. Put the pass's maps into the state and its records into the list.
    put_maps_back(state, std::move(maps));
    PassResult result;
    result.added = std::move(write.added);
    if (result.added.empty() && scan.superseded.empty())
        return result;
    {
        std::lock_guard lock(state.records_mutex);
        auto& records = state.records.edit();
        state::remove_superseded(records, scan.superseded);
        merge_records(records, result.added);
    }
    if (kind == PassKind::loop) {
        state.change_counter.fetch_add(1);
        if (!result.added.empty())
            state.broadcast->send(result.added);
    }
    return result;
}

void prune_records(state::AppState& state, std::int64_t cutoff_ms)
{
    {
        std::lock_guard lock(state.records_mutex);
        auto& records = state.records.edit();
        auto keep = std::lower_bound(records.begin(), records.end(), cutoff_ms,
                                     [](const model::UsageRecord& record, std::int64_t t) { return record.t < t; });
        records.erase(records.begin(), keep);
    }
    state.change_counter.fetch_add(1);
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
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, pause_between_passes, [this]() { return stopping_; }))
            return;
    }
}

} // namespace veloxa::main
