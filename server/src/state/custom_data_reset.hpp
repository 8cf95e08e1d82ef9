#pragma once

namespace veloxa::state {

struct AppState;

// Forgets everything read from the custom sources: their records in the store and in memory, and their read
// offsets, so that the next ingest pass reads every enabled custom source from its start under the agent
// ids of the file as it is now. Run after every change to the list of custom sources. Waits for a running
// pass (takes the pass mutex): call it from the blocking pool. When the store cannot be changed, the offsets
// stay too, so nothing is counted twice.
void reset_custom_data(AppState& state);

// The same for a caller that already holds the pass mutex.
void reset_custom_data_locked(AppState& state);

} // namespace veloxa::state
