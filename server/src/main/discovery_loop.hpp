#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace veloxa::state {
struct AppState;
}

namespace veloxa::main {

struct DiscoveryLoopTiming {
    std::chrono::milliseconds first_delay = std::chrono::seconds(12);
    std::chrono::milliseconds period = std::chrono::hours(6); // counted from the end of a run
};

// "discovered <n> source(s): <line>; <line>", with control characters of the lines escaped.
std::string discovered_sources_line(const std::vector<std::string>& lines);

// After a run that added sources: writes the "discovered " line, then, under the pass mutex, purges the
// custom sources' records and drops their read offsets, so the next ingest pass reads them again from the
// start under the ids of the new file. Runs on the pool for blocking work.
void forget_custom_data(state::AppState& app, const std::vector<std::string>& lines);

// Looks for new usage data on disk: after `first_delay`, then every `period`, a discovery run in apply mode
// on the pool for blocking work. Runs until the process ends.
boost::asio::awaitable<void> auto_discovery_loop(std::shared_ptr<state::AppState> app,
                                                 boost::asio::thread_pool::executor_type blocking,
                                                 DiscoveryLoopTiming timing = {});

} // namespace veloxa::main
