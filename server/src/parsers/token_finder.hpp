#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace veloxa::parsers {

// The counts of the first usage-like object found in a JSON value.
struct TokenCounts {
    bool found = false;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cached = 0;

    bool operator==(const TokenCounts&) const = default;
};

// Searches `value` depth-first (sorted member order, first 8 array elements, depths up to 5) for an
// object that holds an input count under a common name. Callers pass depth 0.
TokenCounts find_token_counts(const nlohmann::json& value, int depth);

} // namespace veloxa::parsers
