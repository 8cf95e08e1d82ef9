#pragma once

#include "model/custom_sources.hpp"
#include "state/store/store_rows.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace veloxa::state {

struct AppState;

// Where the custom agent ids of `before` go when the list of custom sources becomes `after`: for each source
// whose agent id changes, its old id and its new one, or none when it is gone (or has no 8-bit id left).
// A source's agent id is 10 plus the position of the first entry with its `id`, disabled entries counted.
using CustomAgentMoves = AgentMoves;
CustomAgentMoves custom_agent_moves(const std::vector<model::CustomSource>& before,
                                    const std::vector<model::CustomSource>& after);

// Carries what was read from the custom sources over a change of their list: a source whose agent id stays
// keeps its records and read offsets; one whose position moved takes them along to its new id; only a
// source that is gone loses its own. Nothing is read again. The store changes in one transaction, then the
// record list and the offset map; when anything changed, the change counter moves and the event stream tells
// its clients to fetch the list again. When the store cannot be changed, nothing changes and its failure is
// returned.
//
// The caller holds the pass mutex from before it saves `after` until this returns, so no ingest pass reads
// under the new ids while the old data still stands under the old ones.
model::Result<> move_custom_data(AppState& state, const std::vector<model::CustomSource>& before,
                             const std::vector<model::CustomSource>& after);

} // namespace veloxa::state
