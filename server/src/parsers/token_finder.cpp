// Finds token counts in JSON of unknown shape: the first object, depth-first in sorted member order, that
// holds an input count under one of the common names. Depth and array breadth are bounded, so a huge or
// deeply nested line costs no more than a small one.
#include "parsers/token_finder.hpp"

#include "parsers/parse_helpers.hpp"

#include "model/saturating.hpp"

#include <array>
#include <string_view>

namespace veloxa::parsers {

namespace {

constexpr int deepest_examined = 5;
constexpr std::size_t array_elements_examined = 8;

constexpr std::array<std::string_view, 6> input_names = {
    "input", "input_tokens", "prompt_tokens", "promptTokens", "in", "inputTokens",
};
constexpr std::array<std::string_view, 6> output_names = {
    "output", "output_tokens", "completion_tokens", "completionTokens", "out", "outputTokens",
};
constexpr std::array<std::string_view, 6> cached_names = {
    "cached", "cache_read", "cached_tokens", "cachedTokens", "cacheRead", "cache_read_input_tokens",
};
constexpr std::array<std::string_view, 4> cached_detail_objects = {
    "prompt_tokens_details", "input_tokens_details", "cache_details", "details",
};
constexpr std::array<std::string_view, 4> cache_write_names = {
    "cache_write", "cache_write_input_tokens", "cacheWrite", "cache_creation_input_tokens",
};
constexpr std::array<std::string_view, 3> total_names = {"total_tokens", "totalTokens", "total"};

// The first alias whose member holds an integer inside the signed 64-bit range.
template <std::size_t N>
std::optional<std::int64_t> lookup(const nlohmann::json& object, const std::array<std::string_view, N>& names)
{
    for (std::string_view name : names)
        if (const nlohmann::json* found = member(object, name))
            if (auto count = strict_count_of(*found))
                return count;
    return std::nullopt;
}

std::int64_t lookup_cached(const nlohmann::json& object)
{
    if (auto direct = lookup(object, cached_names))
        return *direct;
    for (std::string_view detail : cached_detail_objects) {
        const nlohmann::json* details = member(object, detail);
        if (details != nullptr && details->is_object())
            if (auto nested = lookup(*details, cached_names))
                return *nested;
    }
    return 0;
}

// Steps 3.1 to 3.5: the counts of `object` itself, when it is a usage object whose counts sum to 1 or more.
std::optional<TokenCounts> own_counts(const nlohmann::json& object)
{
    const auto input = lookup(object, input_names);
    if (!input)
        return std::nullopt;
    const std::int64_t output = lookup(object, output_names).value_or(0);
    const std::int64_t cached = lookup_cached(object);
    const std::int64_t cache_write = lookup(object, cache_write_names).value_or(0);
    const auto total = lookup(object, total_names);

    std::int64_t in = 0;
    if (total && *total >= output && *total >= cached) {
        // Both are at most the total, so the difference cannot overflow past the lower bound.
        in = std::max(model::saturating_sub(*total, output), cached);
    } else if (*input < cached) {
        in = model::saturating_add(model::saturating_add(*input, cached), cache_write);
    } else {
        in = model::saturating_add(*input, cache_write);
    }

    // An ordinary two's-complement sum: computed unsigned so that wrapping is defined.
    const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(in) + static_cast<std::uint64_t>(output)
                                               + static_cast<std::uint64_t>(cached));
    if (sum < 1)
        return std::nullopt;
    return TokenCounts{true, in, output, cached};
}

} // namespace

TokenCounts find_token_counts(const nlohmann::json& value, int depth)
{
    if (depth > deepest_examined)
        return {};
    if (value.is_array()) {
        const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
        const std::size_t count = std::min(elements.size(), array_elements_examined);
        for (std::size_t i = 0; i < count; ++i) {
            TokenCounts found = find_token_counts(elements[i], depth + 1);
            if (found.found)
                return found;
        }
        return {};
    }
    if (value.is_object()) {
        if (auto own = own_counts(value))
            return *own;
        for (const auto& [key, child] : value.get_ref<const nlohmann::json::object_t&>()) {
            TokenCounts found = find_token_counts(child, depth + 1);
            if (found.found)
                return found;
        }
    }
    return {};
}

} // namespace veloxa::parsers
