#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace veloxa::model {

// Short texts kept together: each is copied into large blocks that never move, so a view of it stays valid
// for as long as the arena lives (also when the arena is moved). Many short texts then cost one allocation per
// block instead of one each, and no bytes of their own beside their characters.
class TextArena {
public:
    // A view of a copy of `text` that the arena holds.
    std::string_view copy(std::string_view text);

private:
    static constexpr std::size_t block_bytes = 256 * 1024;

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = block_bytes; // bytes taken in the last block of `blocks_`
};

} // namespace veloxa::model
