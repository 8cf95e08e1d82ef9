#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace veloxa::services {

// The groups of one discovery run, in the order found.
using DiscoveryGroups = std::vector<nlohmann::json>;
using DiscoveryJob = std::function<DiscoveryGroups()>;

// Waits for a discovery run until it ends or `deadline` passes: joins the run in progress, or starts `job`
// on a thread of its own when none runs, so at most one run goes on at a time. A run is never stopped: past
// the deadline it goes on and ends on its own. The run's groups, or none when the deadline came first or the
// run failed. Blocks the calling thread.
std::optional<DiscoveryGroups> await_shared_discovery(const DiscoveryJob& job,
                                                      std::chrono::steady_clock::time_point deadline);

} // namespace veloxa::services
