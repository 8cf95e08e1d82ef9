#include "model/text_arena.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using veloxa::model::TextArena;

// Texts copied over many blocks, long ones among them, keep their bytes after later copies and after the
// arena is moved.
TEST(TextArena, CopiesStayValidAcrossBlocksLongTextsAndMoves)
{
    TextArena arena;
    std::vector<std::string> texts;
    std::vector<std::string_view> copies;
    for (std::size_t k = 0; k < 20000; ++k) {
        std::string text = "msg_" + std::to_string(k) + std::string(k % 97, 'x');
        if (k % 5000 == 1)
            text = std::string(300 * 1024 + k, static_cast<char>('a' + k % 26)); // its own block
        if (k % 7000 == 3)
            text += '\0' + std::string("req_") + std::to_string(k);
        copies.push_back(arena.copy(text));
        texts.push_back(std::move(text));
    }
    EXPECT_TRUE(arena.copy("").empty());
    const TextArena moved = std::move(arena);
    for (std::size_t k = 0; k < texts.size(); ++k)
        ASSERT_EQ(copies[k], texts[k]) << k;
}
