// The discovery loop: twelve seconds after start-up and then every six hours it runs three-tier discovery
// with adding switched on, and names what it added. Added sources take the agent ids after the existing
// ones, so every record and read offset of the custom sources stays; the next ingest pass reads the new
// sources from their start.
#include "main/discovery_loop.hpp"

#include "discover/discovery.hpp"
#include "model/error.hpp"
#include "model/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

namespace veloxa::main {

namespace asio = boost::asio;

namespace {

// A run walks much of the home and leaves what it listed freed in the heaps, which the idle server would keep
// until the next run six hours later: it goes back to the system.
asio::awaitable<model::Result<std::vector<std::string>>> run_discovery_job()
{
    model::Result<std::vector<std::string>> lines = model::result_of(discover::discovery_report_job);
    ::malloc_trim(0);
    co_return lines;
}

} // namespace

std::string discovered_sources_line(const std::vector<std::string>& lines)
{
    std::string line = "discovered " + std::to_string(lines.size()) + " source(s): ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            line += "; ";
        line += model::escape_for_log(lines[i]);
    }
    return line;
}

asio::awaitable<void> auto_discovery_loop(asio::thread_pool::executor_type blocking, DiscoveryLoopTiming timing)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timing.first_delay);
    co_await timer.async_wait(asio::use_awaitable);
    for (;;) {
        model::Result<std::vector<std::string>> lines =
            co_await asio::co_spawn(blocking, run_discovery_job(), asio::use_awaitable);
        // A failed run counts as one that added nothing.
        if (lines && !lines->empty())
            model::log_line(discovered_sources_line(*lines));
        timer.expires_after(timing.period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace veloxa::main
