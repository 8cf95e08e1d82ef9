/*
 * Checks that a pool of three hands out 1, 2 and 3 in order, then nothing. Numbers given back come
 * out last-returned first: returning 2 then 1 makes take yield 1 before 2.
 */
#include "model/text_number_pool.hpp"

#include <gtest/gtest.h>

#include <optional>

using veloxa::model::TextNumberPool;

TEST(TextNumberPool, HandsOutEachNumberOnceUpToItsLimitAndTheLastGivenBackFirst)
{
    TextNumberPool numbers(3);
    EXPECT_EQ(numbers.take(), 1u);
    EXPECT_EQ(numbers.take(), 2u);
    EXPECT_EQ(numbers.take(), 3u);
    EXPECT_EQ(numbers.take(), std::nullopt) << "all numbers are held";
    EXPECT_EQ(numbers.take(), std::nullopt);

    numbers.give_back(2);
    numbers.give_back(1);
    EXPECT_EQ(numbers.take(), 1u);
    EXPECT_EQ(numbers.take(), 2u);
    EXPECT_EQ(numbers.take(), std::nullopt);
}
