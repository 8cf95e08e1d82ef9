#pragma once

// The synthetic usage the benchmarks share: a year ending at `now`, sorted by time, spread over a handful
// of models and projects, with sessions of about 200 records. The same count gives the same records.
#include "model/usage_record.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veloxa::bench {

inline constexpr std::size_t records_per_session = 200;

// Session key of the `k`-th synthetic record.
inline std::string synthetic_session(std::size_t k)
{
    return "s" + std::to_string(k / records_per_session);
}

inline std::vector<model::UsageRecord> synthetic_records(std::size_t count, std::int64_t now)
{
    const char* models[] = {"claude-sonnet-4", "gpt-5-codex", "qwen3-coder-plus", "kimi-k2", "glm-4.6"};
    const char* projects[] = {"~/src/veloxa", "~/work/api-gateway", "~/notes", "~/src/website", "codex"};
    const std::int64_t year_ms = 365LL * 86'400'000;
    const std::int64_t step_ms = count == 0 ? 0 : year_ms / static_cast<std::int64_t>(count);
    std::vector<model::UsageRecord> records;
    records.reserve(count);
    std::uint64_t seed = 42;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t t = now - year_ms + static_cast<std::int64_t>(k) * step_ms;
        records.push_back({veloxa::model::AgentId{static_cast<std::uint8_t>(next() % 10)}, models[next() % 5], t,
                           static_cast<std::int64_t>(next() % 20'000), static_cast<std::int64_t>(next() % 3'000),
                           static_cast<std::int64_t>(next() % 50'000), synthetic_session(k), projects[next() % 5]});
    }
    return records;
}

} // namespace veloxa::bench
