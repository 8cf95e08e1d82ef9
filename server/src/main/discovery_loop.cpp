// The discovery loop: twelve seconds after start-up and then every six hours it runs three-tier discovery
// with adding switched on. When that added sources, every custom source is read again from its start, so
// that the records follow the ids of the new file: their stored and in-memory records are purged and their
// read offsets dropped, under the pass mutex so that no ingest pass puts old offsets back.
#include "main/discovery_loop.hpp"

#include "discover/discovery.hpp"
#include "model/log.hpp"
#include "state/app_state.hpp"
#include "state/custom_data_reset.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veloxa::main {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::vector<std::string>> run_discovery_job()
{
    co_return discover::discovery_report_job();
}

asio::awaitable<void> run_forget_job(std::shared_ptr<state::AppState> app, std::vector<std::string> lines)
{
    forget_custom_data(*app, lines);
    co_return;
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

void forget_custom_data(state::AppState& app, const std::vector<std::string>& lines)
{
    model::log_line(discovered_sources_line(lines));
    state::reset_custom_data(app);
}

asio::awaitable<void> auto_discovery_loop(std::shared_ptr<state::AppState> app,
                                          asio::thread_pool::executor_type blocking, DiscoveryLoopTiming timing)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timing.first_delay);
    co_await timer.async_wait(asio::use_awaitable);
    for (;;) {
        std::vector<std::string> lines;
        try {
            lines = co_await asio::co_spawn(blocking, run_discovery_job(), asio::use_awaitable);
        } catch (const std::exception&) {
            lines.clear(); // a failed run counts as one that added nothing
        }
        if (!lines.empty()) {
            try {
                co_await asio::co_spawn(blocking, run_forget_job(app, std::move(lines)), asio::use_awaitable);
            } catch (const std::exception&) {
            }
        }
        timer.expires_after(timing.period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace veloxa::main
