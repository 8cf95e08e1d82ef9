#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/usage_record.hpp"

namespace veloxa::live {

// A record up to this far in the future still counts as now (clocks of different writers drift).
inline constexpr std::int64_t future_slack_ms = 5'000;
inline constexpr std::int64_t burn60_window_ms = 60'000;
inline constexpr std::int64_t burn10_window_ms = 10'000;
inline constexpr std::size_t bucket_count = 60;

// The live figures of `/api/live` over the time-sorted `records` at the instant `now_ms`, with the write
// age in milliseconds. Every member except `settings`, which the caller adds after it let go of the list.
nlohmann::json live_figures(const std::vector<model::UsageRecord>& records, std::int64_t now_ms,
                            std::uint64_t write_age_ms);

// A figure with one decimal from its value times ten: rounded to the nearest integer (halves away from zero),
// then divided by ten; null when it is not finite.
nlohmann::json from_tenths(double times_ten);

} // namespace veloxa::live
