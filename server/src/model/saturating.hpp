#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace veloxa::model {

inline constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? i64_max : i64_min;
    return sum;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b)
{
    std::int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? i64_max : i64_min;
    return difference;
}

inline std::int64_t saturating_mul(std::int64_t a, std::int64_t b)
{
    std::int64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) == (b < 0) ? i64_max : i64_min;
    return product;
}

inline std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// The value truncated toward zero when it lies inside the signed 64-bit range; nothing for NaN, the
// infinities and anything outside (a plain cast of those is undefined behaviour).
inline std::optional<std::int64_t> checked_double_to_i64(double value)
{
    // -2^63 is exactly representable; 2^63 is the first double above the range.
    constexpr double lower = -9223372036854775808.0;
    constexpr double upper = 9223372036854775808.0;
    if (!(value >= lower && value < upper))
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The value truncated toward zero, saturated to the signed 64-bit range; NaN gives 0.
inline std::int64_t saturating_double_to_i64(double value)
{
    if (std::isnan(value))
        return 0;
    if (auto exact = checked_double_to_i64(value))
        return *exact;
    return value < 0 ? i64_min : i64_max;
}

// The unsigned value, saturated to the signed 64-bit maximum.
inline std::int64_t saturating_u64_to_i64(std::uint64_t value)
{
    return value > static_cast<std::uint64_t>(i64_max) ? i64_max : static_cast<std::int64_t>(value);
}

} // namespace veloxa::model
