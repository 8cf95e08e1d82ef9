#include "model/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace veloxa::model {
namespace {

// A list written from start to end while its room is faulted in ahead of it, on past its room (where it
// moves), keeps every value written: the pages are faulted in, never written.
TEST(PagesAheadTest, WritingThroughAndPastTheRoomKeepsEveryValue)
{
    constexpr std::size_t room = (std::size_t{16} << 20) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> values;
    values.reserve(room);
    advise_huge_pages(values.data(), room * sizeof(std::uint64_t));
    {
        PagesAhead ahead(values.data(), room * sizeof(std::uint64_t), std::size_t{1} << 20);
        for (std::uint64_t k = 0; k < room + room / 4; ++k) {
            values.push_back(k * 0x9e3779b97f4a7c15U);
            ahead.reached(values.size() * sizeof(std::uint64_t));
        }
    }
    ASSERT_EQ(values.size(), room + room / 4);
    for (std::uint64_t k = 0; k < values.size(); ++k)
        ASSERT_EQ(values[k], k * 0x9e3779b97f4a7c15U) << k;
}

// Room of no bytes starts no thread and asks for nothing.
TEST(PagesAheadTest, NoRoomAsksForNothing)
{
    PagesAhead ahead(nullptr, 0);
    ahead.reached(0);
    ahead.reached(1 << 20);
}

} // namespace
} // namespace veloxa::model
