/*
 * Checks the model's saturating helpers. The 64-bit add, subtract and multiply clamp at i64_min
 * and i64_max instead of wrapping, and the unsigned add clamps at all ones. Conversion from double
 * either truncates toward zero or, in its checked form, reports out-of-range values and NaN as
 * nullopt.
 */
#include "model/saturating.hpp"

#include <gtest/gtest.h>

using namespace veloxa::model;

TEST(Saturating, ArithmeticStopsAtTheBounds)
{
    EXPECT_EQ(saturating_add(i64_max, 1), i64_max);
    EXPECT_EQ(saturating_add(i64_min, -1), i64_min);
    EXPECT_EQ(saturating_add(2, 3), 5);
    EXPECT_EQ(saturating_sub(i64_min, 1), i64_min);
    // 0 minus i64_min is 2^63, one past i64_max, so the result clamps up.
    EXPECT_EQ(saturating_sub(0, i64_min), i64_max);
    EXPECT_EQ(saturating_mul(i64_max, 2), i64_max);
    EXPECT_EQ(saturating_mul(i64_max, -2), i64_min);
    EXPECT_EQ(saturating_add_u64(~0ULL, 1), ~0ULL);
    EXPECT_EQ(saturating_u64_to_i64(1ULL << 63), i64_max);
}

TEST(Saturating, DoubleConversionIsRangeChecked)
{
    EXPECT_EQ(checked_double_to_i64(12.9), 12);
    EXPECT_EQ(checked_double_to_i64(-12.9), -12);
    // -2^63 is exactly representable and in range, while +2^63 on the next line is one past
    // i64_max and is rejected.
    EXPECT_EQ(checked_double_to_i64(-9223372036854775808.0), i64_min);
    EXPECT_EQ(checked_double_to_i64(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(checked_double_to_i64(1e19), std::nullopt);
    EXPECT_EQ(checked_double_to_i64(std::nan("")), std::nullopt);
    EXPECT_EQ(saturating_double_to_i64(1e19), i64_max);
    EXPECT_EQ(saturating_double_to_i64(-1e300), i64_min);
    // NaN saturates to 0, whereas the checked form returns nullopt.
    EXPECT_EQ(saturating_double_to_i64(std::nan("")), 0);
}
