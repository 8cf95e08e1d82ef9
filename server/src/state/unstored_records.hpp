#pragma once

// The records that passes read while the store refused them. A refused pass takes back what its readers
// learned, so the next pass reads the same bytes again and stores them once the store takes them; meanwhile
// its records are shown: they go into the record list and to the stream at once, so the live figures keep
// counting. Once a pass is stored, the shown records that the store accepted stay in the list as they are
// (they are not added or sent again) and those it did not accept leave it, so the list holds what the store
// holds. At most `most_unstored_records` are shown; the others wait for the store unseen. The shown records
// are `AppState::unstored`, used by passes only (under the pass mutex).
#include "model/usage_record.hpp"
#include "state/app_state.hpp"
#include "state/record_broadcast.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace veloxa::state {

inline constexpr std::size_t most_unstored_records = 200000;

// Whether a pass of `count` records may show them all, should the store refuse it.
bool room_to_show(const AppState& state, std::size_t count);

// After a pass the store refused: the records of `read` that the list does not hold yet are shown (put into
// it, in their stored form); the change that shows them, to be sent to the stream.
RecordChange show_unstored(AppState& state, std::span<const model::UsageRecord> read);

// After a pass the store took, before its records go into the list: the records of `added` that were shown
// leave it (the list holds them already), and the shown ones that the store did not accept are given back,
// for the list to drop. Nothing is shown afterwards.
std::vector<model::UsageRecord> settle_unstored(AppState& state, std::vector<model::UsageRecord>& added);

// Before a pass that takes every listed record for stored (a re-read): the shown records leave the list and
// are given back, for the stream to drop.
std::vector<model::UsageRecord> withdraw_unstored(AppState& state);

} // namespace veloxa::state
