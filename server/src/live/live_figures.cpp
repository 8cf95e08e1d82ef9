// The figures the menu-bar app polls every second: burn over the last 60 and 10 seconds, the per-second
// profile of the last minute, today's totals (the day starts at local midnight) and how long ago usage was
// seen. The record list is sorted by time, so each window is found by binary search and only the records
// inside the windows are visited.
#include "live/live_figures.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>

#include "model/saturating.hpp"
#include "model/time_format.hpp"

namespace veloxa::live {

namespace {

using model::saturating_add;
using model::UsageRecord;

// Number of records with `t` <= `limit`.
std::size_t count_at_or_before(const std::vector<UsageRecord>& records, std::int64_t limit)
{
    auto it = std::upper_bound(records.begin(), records.end(), limit,
                               [](std::int64_t value, const UsageRecord& r) { return value < r.t; });
    return static_cast<std::size_t>(it - records.begin());
}

// Number of records with `t` < `limit`.
std::size_t count_before(const std::vector<UsageRecord>& records, std::int64_t limit)
{
    auto it = std::lower_bound(records.begin(), records.end(), limit,
                               [](const UsageRecord& r, std::int64_t value) { return r.t < value; });
    return static_cast<std::size_t>(it - records.begin());
}

} // namespace

nlohmann::json from_tenths(double times_ten)
{
    double value = std::round(times_ten) / 10.0;
    if (!std::isfinite(value))
        return nullptr;
    return value;
}

nlohmann::json live_figures(const std::vector<UsageRecord>& records, std::int64_t now_ms,
                            std::uint64_t write_age_ms)
{
    // 1. The windows all end at I, the first record more than the slack in the future.
    const std::int64_t today_start = model::local_day_start_ms(now_ms);
    const std::size_t end = count_at_or_before(records, saturating_add(now_ms, future_slack_ms));
    const std::size_t start60 =
        std::min(end, count_at_or_before(records, model::saturating_sub(now_ms, burn60_window_ms)));
    const std::size_t start10 =
        std::min(end, count_at_or_before(records, model::saturating_sub(now_ms, burn10_window_ms)));
    const std::size_t start_today = std::min(end, count_before(records, today_start));

    // 2. The 60-second window: burn, per-second buckets, distinct agents.
    std::int64_t burn60 = 0;
    std::array<std::int64_t, bucket_count> buckets{};
    std::bitset<256> agents;
    for (std::size_t k = start60; k < end; ++k) {
        const UsageRecord& r = records[k];
        const std::int64_t tokens = saturating_add(r.input, r.output);
        burn60 = saturating_add(burn60, tokens);
        const std::int64_t age =
            std::clamp<std::int64_t>(model::saturating_sub(now_ms, r.t), 0, burn60_window_ms - 1);
        auto& bucket = buckets[bucket_count - 1 - static_cast<std::size_t>(age / 1000)];
        bucket = saturating_add(bucket, tokens);
        agents.set(model::agent_number(r.agent));
    }

    // 3. The 10-second window.
    std::int64_t burn10 = 0;
    for (std::size_t k = start10; k < end; ++k)
        burn10 = saturating_add(burn10, saturating_add(records[k].input, records[k].output));

    // 4. Today, per agent and in total.
    std::vector<std::array<std::int64_t, 4>> rows;
    std::int64_t n = 0, sum_i = 0, sum_o = 0, sum_c = 0;
    for (std::size_t k = start_today; k < end; ++k) {
        const UsageRecord& r = records[k];
        const std::size_t agent = model::agent_number(r.agent);
        if (rows.size() < agent + 1)
            rows.resize(agent + 1, {0, 0, 0, 0});
        auto& row = rows[agent];
        row[0] = saturating_add(row[0], 1);
        row[1] = saturating_add(row[1], r.input);
        row[2] = saturating_add(row[2], r.output);
        row[3] = saturating_add(row[3], r.cached);
        n = saturating_add(n, 1);
        sum_i = saturating_add(sum_i, r.input);
        sum_o = saturating_add(sum_o, r.output);
        sum_c = saturating_add(sum_c, r.cached);
    }

    // 5. The newest record that counts.
    const std::int64_t newest = end > 0 ? records[end - 1].t : 0;

    nlohmann::json figures = nlohmann::json::object();
    figures["active"] = static_cast<std::int64_t>(agents.count());
    figures["buckets"] = buckets;
    figures["burn10"] = burn10;
    figures["burn60"] = burn60;
    figures["today_agents"] = nlohmann::json::array();
    for (const auto& row : rows)
        figures["today_agents"].push_back(row);

    if (newest < 1) {
        figures["last_ago_s"] = nullptr;
    } else {
        double seconds = static_cast<double>(model::saturating_sub(now_ms, newest)) / 1000.0;
        figures["last_ago_s"] = from_tenths(std::max(seconds, 0.0) * 10.0);
    }
    figures["write_ago"] = from_tenths(static_cast<double>(write_age_ms) / 1000.0 * 10.0);

    nlohmann::json today = nlohmann::json::object();
    today["c"] = sum_c;
    today["i"] = sum_i;
    today["n"] = n;
    today["o"] = sum_o;
    today["t"] = saturating_add(sum_i, sum_o);
    if (sum_i < 1)
        today["rate"] = 0.0;
    else
        today["rate"] = from_tenths(static_cast<double>(sum_c) / static_cast<double>(sum_i) * 1000.0);
    figures["today"] = std::move(today);
    return figures;
}

} // namespace veloxa::live
