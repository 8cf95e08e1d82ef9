#include "model/text_arena.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using veloxa::model::TextArena;

// Texts copied over many blocks, long ones and empty ones among them, keep their bytes after later copies and
// after the arena is moved.
TEST(TextArena, CopiesStayValidAcrossBlocksLongTextsAndMoves)
{
    TextArena arena;
    std::vector<std::string> texts;
    std::vector<TextArena::Position> positions;
    for (std::size_t k = 0; k < 20000; ++k) {
        std::string text = "msg_" + std::to_string(k) + std::string(k % 97, 'x');
        if (k % 5000 == 1)
            text = std::string(300 * 1024 + k, static_cast<char>('a' + k % 26)); // its own block
        if (k % 7000 == 3)
            text += '\0' + std::string("req_") + std::to_string(k);
        if (k % 3001 == 7)
            text.clear();
        positions.push_back(arena.add(text));
        texts.push_back(std::move(text));
    }
    const TextArena moved = std::move(arena);
    for (std::size_t k = 0; k < texts.size(); ++k)
        ASSERT_EQ(std::string_view(moved.at(positions[k]), texts[k].size()), texts[k]) << k;
}

// A block filled to its last byte gives the next text a new block, an empty one too.
TEST(TextArena, TextsThatFillABlockExactly)
{
    TextArena arena;
    const std::string quarter(64 * 1024, 'q');
    std::vector<TextArena::Position> positions;
    for (int k = 0; k < 4; ++k)
        positions.push_back(arena.add(quarter));
    const TextArena::Position empty = arena.add("");
    const TextArena::Position after = arena.add("after");
    for (TextArena::Position position : positions)
        EXPECT_EQ(std::string_view(arena.at(position), quarter.size()), quarter);
    EXPECT_NE(empty, positions.back());
    EXPECT_EQ(std::string_view(arena.at(after), 5), "after");
}
