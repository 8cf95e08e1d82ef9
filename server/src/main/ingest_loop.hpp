#pragma once

#include "state/app_state.hpp"
#include "state/pass/ingest_pass.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace veloxa::main {

// Records older than this are dropped from memory every `prune_every_passes` passes (the store keeps them).
inline constexpr std::int64_t memory_retention_ms = 365LL * 86400000LL;
inline constexpr std::uint64_t prune_every_passes = 600;

// Drops the records with t below `cutoff_ms` from the list and moves the change counter; when any went, the
// stream's clients are told to drop them too.
void prune_records(state::AppState& state, std::int64_t cutoff_ms);

// The long-lived ingest task: a pass at once, then one a second after the previous one ends. Runs on a
// thread of its own; the sleep between passes ends early when the loop is stopped.
class IngestLoop {
public:
    static constexpr std::chrono::milliseconds pause_between_passes{1000};

    IngestLoop(std::shared_ptr<state::AppState> state, state::PassReaders readers);
    ~IngestLoop();
    IngestLoop(const IngestLoop&) = delete;
    IngestLoop& operator=(const IngestLoop&) = delete;

    void start();
    void stop();

private:
    void run();

    std::shared_ptr<state::AppState> state_;
    state::PassReaders readers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace veloxa::main
