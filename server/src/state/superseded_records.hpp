#pragma once

#include "model/shared_text.hpp"
#include "model/usage_record.hpp"
#include "state/store/store_rows.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veloxa::state {

// Removes, from the time-sorted in-memory list, one record equal to each superseded record (as stored); the
// list stays sorted. Returns how many were removed.
std::size_t remove_superseded(std::vector<model::UsageRecord>& records,
                              std::span<const model::UsageRecord> superseded);

} // namespace veloxa::state
