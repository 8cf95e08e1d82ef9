#pragma once

#include "model/phase_timer.hpp"
#include "state/app_state.hpp"
#include "state/pass/ingest_pass.hpp"
#include "state/store/store.hpp"
#include "state/store/store_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::main {

// What the server start-up is handed once the store is open and repaired.
struct StartupOptions {
    std::string store_path;
    std::uint16_t port = 0;
    std::shared_ptr<state::Store> store;
    // The runtime's pool for blocking work (disk walks, downloads, foreign databases).
    boost::asio::thread_pool::executor_type blocking;
    // The lock beside the store, held until the process ends; none for a store that is no plain file.
    std::shared_ptr<state::StoreLock> lock;
};

// The server made ready to serve: the state with what the store holds and what the first pass read, the
// pages, the chart script and the settings; the readers whose pass it was (the ingest loop goes on with
// them); the times of the phases that got it there, and of the first pass's steps.
struct PreparedServer {
    std::shared_ptr<state::AppState> state;
    state::PassReaders readers;
    model::PhaseTimes times;
    model::PhaseTimes first_pass_steps;
};

// Every start-up step before the loops start, with their lines on standard error ("scanning… (db loaded ",
// "incremental: +", "ready: ", the missing chart script's warning). The readers read the transcripts of HOME.
PreparedServer prepare_server(const StartupOptions& options);

// SIGTERM, SIGINT and SIGHUP caught from now on, for `run_server`: one that comes before it runs (while the
// store is opened and repaired) waits for it, instead of ending the process at once.
std::shared_ptr<boost::asio::signal_set> catch_stop_signals(const boost::asio::any_io_executor& executor);

// Prepares the server, starts the loops and serves HTTP until one of `stop_signals`, which stops whatever
// uses the store, closes it and ends the process with status 0 (at any moment from the start of this on).
boost::asio::awaitable<void> run_server(StartupOptions options, std::shared_ptr<boost::asio::signal_set> stop_signals);

} // namespace veloxa::main
