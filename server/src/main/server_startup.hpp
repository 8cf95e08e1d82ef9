#pragma once

#include "state/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace veloxa::main {

// What the server start-up is handed once the store is open and repaired.
struct StartupOptions {
    std::string store_path;
    std::uint16_t port = 0;
    std::shared_ptr<state::Store> store;
    // The runtime's pool for blocking work (disk walks, downloads, foreign databases).
    boost::asio::thread_pool::executor_type blocking;
};

// Loads what the store holds, starts the loops and serves HTTP; returns only if serving ever stops.
boost::asio::awaitable<void> run_server(StartupOptions options);

} // namespace veloxa::main
