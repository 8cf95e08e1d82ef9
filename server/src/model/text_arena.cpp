// Blocks of texts. A text larger than a quarter block gets a block of its own, placed before the block being
// filled, so one long text never wastes the rest of a block.
#include "model/text_arena.hpp"

#include <cstring>

namespace veloxa::model {

std::string_view TextArena::copy(std::string_view text)
{
    if (text.empty())
        return {};
    if (text.size() > block_bytes / 4) {
        auto own = std::make_unique_for_overwrite<char[]>(text.size());
        std::memcpy(own.get(), text.data(), text.size());
        const std::string_view copied(own.get(), text.size());
        blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
        return copied;
    }
    if (block_bytes - used_ < text.size()) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_bytes));
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
}

} // namespace veloxa::model
