#pragma once

#include <cstdint>

namespace veloxa::state {

struct AppState;

// Sets every transcript's offset back to 0 and forgets the line ids seen and what the Codex metadata holds
// of one reading (its last running totals), so that the next ingest pass reads every transcript again from
// its start as a first read would, and marks that pass as a re-read. Waits for a running pass
// (takes the pass mutex): call it from the blocking pool. Returns the number of offsets reset.
std::uint64_t reset_offsets_for_reread(AppState& state);

// The same for a caller that already holds the pass mutex.
std::uint64_t reset_offsets_for_reread_locked(AppState& state);

} // namespace veloxa::state
