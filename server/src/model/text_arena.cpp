// Blocks of texts. A text larger than a quarter block gets a block of its own, and the block being filled
// goes on being filled afterwards, so one long text never wastes the rest of a block.
#include "model/text_arena.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace veloxa::model {

TextArena::Position TextArena::add(std::string_view text)
{
    std::size_t block = filling_;
    std::size_t offset = used_;
    if (text.size() > block_bytes / 4) {
        block = new_block(text.size());
        offset = 0;
    } else if (used_ == block_bytes || block_bytes - used_ < text.size()) {
        // A full block would give a position past its end even to an empty text.
        block = filling_ = new_block(block_bytes);
        offset = 0;
        used_ = text.size();
    } else {
        used_ += text.size();
    }
    if (!text.empty())
        std::memcpy(blocks_[block].get() + offset, text.data(), text.size());
    return static_cast<Position>(block << offset_bits | offset);
}

std::size_t TextArena::new_block(std::size_t bytes)
{
    if (blocks_.size() == max_blocks)
        throw std::length_error("text arena full: " + std::to_string(max_blocks) + " blocks");
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    return blocks_.size() - 1;
}

} // namespace veloxa::model
