// The one-shot command-line modes. They print their report and return, so the process ends with status 0;
// the readers and discovery they report on are not built yet, so for now they print nothing.
#include "main/one_shot.hpp"

#include "main/scan_mode.hpp"

namespace veloxa::main {

boost::asio::awaitable<void> run_discover_mode(const CommandLineOptions&)
{
    co_return;
}

boost::asio::awaitable<int> run_scan_mode(const CommandLineOptions&)
{
    co_return run_scan();
}

} // namespace veloxa::main
