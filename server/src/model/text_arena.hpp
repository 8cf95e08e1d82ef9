#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace veloxa::model {

// Short texts kept together: each is copied into large blocks that never move, and named by a 32-bit position,
// so many short texts cost one allocation per block instead of one each, and four bytes to find beside their
// characters. A copy stays where it is for as long as the arena lives (also when the arena is moved).
class TextArena {
public:
    using Position = std::uint32_t;

    // Copies `text` and gives the position of the copy's first byte. Throws std::length_error when the arena
    // holds as many blocks as positions can name (4 GiB of short texts).
    Position add(std::string_view text);

    // The first byte of the copy at `position`; the bytes of one copy lie together.
    const char* at(Position position) const { return blocks_[position >> offset_bits].get() + (position & offset_mask); }

private:
    static constexpr unsigned offset_bits = 18;
    static constexpr std::size_t block_bytes = std::size_t{1} << offset_bits;
    static constexpr Position offset_mask = block_bytes - 1;
    static constexpr std::size_t max_blocks = std::size_t{1} << (32 - offset_bits);

    std::size_t new_block(std::size_t bytes);

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t filling_ = 0;        // the block being filled, when there is one
    std::size_t used_ = block_bytes; // bytes taken in the block being filled
};

} // namespace veloxa::model
