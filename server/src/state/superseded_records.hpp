#pragma once

#include "model/usage_record.hpp"
#include "state/store.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace veloxa::state {

// The form in which the store keeps `record`: counts within 0..max_token_count, texts that are not valid
// UTF-8 with U+FFFD (as `insert_record` writes them).
model::UsageRecord stored_form(const model::UsageRecord& record);

// Deletes the stored row of each record that a transcript pass superseded (`ScanOutput::superseded`). Run it
// inside the pass's transaction, before the pass's inserts. Every deletion is tried; the first failure is
// returned.
StoreStatus delete_superseded(StoreSession& session, std::span<const model::UsageRecord> superseded);

// Removes, from the time-sorted in-memory list, one record equal to the stored form of each superseded
// record; the list stays sorted. Returns how many were removed.
std::size_t remove_superseded(std::vector<model::UsageRecord>& records,
                              std::span<const model::UsageRecord> superseded);

} // namespace veloxa::state
