#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace veloxa::main {

struct DiscoveryLoopTiming {
    std::chrono::milliseconds first_delay = std::chrono::seconds(12);
    std::chrono::milliseconds period = std::chrono::hours(6); // counted from the end of a run
};

// "discovered <n> source(s): <line>; <line>", with control characters of the lines escaped.
std::string discovered_sources_line(const std::vector<std::string>& lines);

// Looks for new usage data on disk: after `first_delay`, then every `period`, a discovery run in apply mode
// on the pool for blocking work, and one "discovered " line when it added sources. The added sources take
// the agent ids after the existing ones, so nothing read so far moves. Runs until the process ends.
boost::asio::awaitable<void> auto_discovery_loop(boost::asio::thread_pool::executor_type blocking,
                                                 DiscoveryLoopTiming timing = {});

} // namespace veloxa::main
