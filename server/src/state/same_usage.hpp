#pragma once

#include "model/usage_record.hpp"

namespace veloxa::state {

class StoreSession;

// Whether the store already holds a record of the same agent, time and session with the same three
// counts. A re-read transcript can give a stored line another project or model than it got the first time
// (project roots and Codex metadata learned since), which the store's exact-duplicate rule would not catch;
// the pass that re-reads transcripts after a reset skips such records.
bool store_holds_same_usage(StoreSession& session, const model::UsageRecord& record);

} // namespace veloxa::state
