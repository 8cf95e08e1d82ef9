// The one-shot command-line modes. They print their report and return, so the process ends with status 0.
#include "main/one_shot.hpp"

#include "main/discover_mode.hpp"
#include "main/scan_mode.hpp"

namespace veloxa::main {

boost::asio::awaitable<void> run_discover_mode(const CommandLineOptions& options)
{
    // A closed standard output ends the report early; the mode still ends normally.
    run_discover(options.blind ? DiscoverView::blind : DiscoverView::plain, options.json);
    co_return;
}

boost::asio::awaitable<int> run_scan_mode(const CommandLineOptions&)
{
    co_return run_scan();
}

} // namespace veloxa::main
