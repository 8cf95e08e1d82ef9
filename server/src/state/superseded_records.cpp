// Claude Code streams one API response over several transcript lines whose output count grows, and a
// resumed session copies earlier responses into its new transcript. The store counts each response once:
// table `response_keys` names, per response key, the row of the record counted for it, so a later line of
// the response (in this run or after a restart) replaces that row when it shows more, and a copy is known.
#include "state/superseded_records.hpp"

#include <algorithm>
#include <cassert>
#include <string>

namespace veloxa::state {

std::size_t remove_superseded(std::vector<model::UsageRecord>& records,
                              std::span<const model::UsageRecord> superseded)
{
    if (superseded.empty())
        return 0;
    // Each superseded record marks one equal record of the list, found by its time; then one sweep closes
    // the gaps, so a pass that replaces many records moves the list once.
    std::vector<bool> goes(records.size());
    std::size_t removed = 0;
    auto by_time = [](const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; };
    for (const model::UsageRecord& stored : superseded) {
        auto [from, to] = std::equal_range(records.begin(), records.end(), stored, by_time);
        for (auto found = from; found != to; ++found) {
            const auto at = static_cast<std::size_t>(found - records.begin());
            if (!goes[at] && *found == stored) {
                goes[at] = true;
                ++removed;
                break;
            }
        }
    }
    if (removed == 0)
        return 0;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < records.size(); ++at) {
        if (goes[at])
            continue;
        if (kept != at)
            records[kept] = std::move(records[at]);
        ++kept;
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
    return removed;
}

} // namespace veloxa::state
