#pragma once

#include "model/agent_id.hpp"
#include "model/error.hpp"
#include "state/store/store.hpp"

namespace veloxa::state {

// Makes room in the store for a new built-in assistant at id `from`, the first custom id before it: the
// records and read positions of every custom id from `from` up move one id up, by way of ids no row holds
// (two sources may hold equal rows, and the records' uniqueness covers the agent id), and those of the last
// 8-bit id, which no id is left for, are deleted. One transaction: a failure changes nothing.
model::Result<> shift_custom_ids_up(Store& store, model::AgentId from);

} // namespace veloxa::state
