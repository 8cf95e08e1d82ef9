// The ingest loop: a pass once a second (`state::run_ingest_pass`), the record list pruned of what is older
// than a year every so many passes, and the store's log copied after each pass, once what it stored is
// counted and sent.
#include "main/ingest_loop.hpp"

#include "model/time_format.hpp"
#include "state/store/store.hpp"

#include <algorithm>
#include <chrono>

namespace veloxa::main {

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
        state.pruned_before = std::max(state.pruned_before, cutoff_ms);
    }
    state.change_counter.fetch_add(1);
    if (dropped) {
        state::RecordChange change;
        change.dropped_before = cutoff_ms;
        state.broadcast->send(std::move(change));
    }
}

IngestLoop::IngestLoop(std::shared_ptr<state::AppState> state, state::PassReaders readers)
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
        state::run_ingest_pass(*state_, readers_, state::PassKind::loop, ingest::OpenCodeMode::Records,
                               state_->write_ago);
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
