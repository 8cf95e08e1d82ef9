#include "model/path_list.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using veloxa::model::PathList;

// Every path keeps its characters, with a NUL after them, an empty path and a long one among them; the views
// taken before the list moves stand after it.
TEST(PathList, HoldsEachPathEndedByANulAndKeepsItsViewsWhenMoved)
{
    std::vector<std::string> paths = {"/h/.claude/projects/p/s1.jsonl", "", "relative/a.jsonl",
                                      std::string(5000, 'x') + "/long.jsonl", "/h/p/s2.jsonl"};
    PathList list(paths);
    ASSERT_EQ(list.size(), paths.size());
    std::vector<std::string_view> views(list.begin(), list.end());
    for (std::size_t k = 0; k < paths.size(); ++k) {
        EXPECT_EQ(list[k], paths[k]);
        EXPECT_EQ(std::strlen(list.c_str(k)), paths[k].size());
    }
    const PathList moved = std::move(list);
    EXPECT_TRUE(moved == paths);
    for (std::size_t k = 0; k < paths.size(); ++k)
        EXPECT_EQ(moved[k].data(), views[k].data());
    paths.back() += "x";
    EXPECT_FALSE(moved == paths);

    const PathList none(std::vector<std::string>{});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.begin(), none.end());
}
