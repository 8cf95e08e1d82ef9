// Re-reading every transcript from its start (the rescan route, the scan job's reset). The re-read must not
// store the same usage twice: the reset marks the next pass, which checks each record against the store
// (StoreRule::reread) before it inserts it.
#include "state/pass/rescan.hpp"

#include <mutex>
#include <string_view>

#include "state/app_state.hpp"

namespace veloxa::state {

std::uint64_t reset_offsets_for_reread(AppState& state)
{
    std::lock_guard pass(state.pass_mutex);
    return reset_offsets_for_reread_locked(state);
}

std::uint64_t reset_offsets_for_reread_locked(AppState& state)
{
    std::uint64_t reset = 0;
    {
        std::lock_guard lock(state.offsets_mutex);
        state.offsets.update_each([&](std::string_view, model::FileState& entry) {
            entry.off = 0;
            ++reset;
        });
        ++state.offsets_version;
    }
    {
        std::lock_guard lock(state.seen_ids_mutex);
        state.seen_ids.clear();
    }
    {
        std::lock_guard lock(state.carried_meta_mutex);
        for (auto& [key, entry] : state.carried_meta)
            entry.restart_read();
    }
    state.reread_pending = true;
    return reset;
}

} // namespace veloxa::state
