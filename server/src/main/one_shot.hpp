#pragma once

#include "main/command_line.hpp"

#include <boost/asio/awaitable.hpp>

namespace veloxa::main {

// `--discover`: prints the discovery report (plain or, with `--json`, as JSON; `--blind` for the content
// scan alone) to standard output and returns. Never touches the store.
boost::asio::awaitable<void> run_discover_mode(const CommandLineOptions& options);

// `--scan`: prints every usage record found from the start of every source as one JSON object and returns
// the exit status (1 when standard output cannot be written). Never touches the store.
boost::asio::awaitable<int> run_scan_mode(const CommandLineOptions& options);

} // namespace veloxa::main
