// Forgetting what the custom sources gave: their agent ids are their positions in the sources file, so after
// the list changed every custom record and offset may belong to another source. The reset runs under the
// pass mutex, so an ingest pass never puts the old offsets back.
#include "state/custom_data_reset.hpp"

#include "custom/custom_sources.hpp"
#include "state/app_state.hpp"
#include "state/store.hpp"

#include <mutex>

namespace veloxa::state {

void reset_custom_data(AppState& state)
{
    std::lock_guard pass(state.pass_mutex);
    reset_custom_data_locked(state);
}

void reset_custom_data_locked(AppState& state)
{
    if (state.store && !purge_custom_data(*state.store, state.records_mutex, state.records, state.change_counter).ok())
        return;
    std::lock_guard offsets(state.offsets_mutex);
    std::erase_if(state.offsets,
                  [](const auto& entry) { return entry.second.agent >= custom::first_custom_agent_id; });
}

} // namespace veloxa::state
