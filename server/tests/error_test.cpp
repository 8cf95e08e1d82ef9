#include "model/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace veloxa::model;

TEST(ResultOf, WhatWorkThrowsBecomesAnErrorWithItsText)
{
    EXPECT_EQ(result_of([] { return std::string("found"); }).value(), "found");
    EXPECT_TRUE(result_of([] {}).has_value());

    Result<int> failed = result_of([]() -> int { throw std::runtime_error("disk gone"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (Error{0, "disk gone"}));

    // A throw of something that is no std::exception has no text to give.
    Result<> odd = result_of([] { throw 7; });
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), Error{});
}
