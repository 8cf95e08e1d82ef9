// The one-shot command-line modes print their report to standard output. `--discover` always ends the process
// with status 0; `--scan` with 0, or with 1 when its report cannot be written.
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
