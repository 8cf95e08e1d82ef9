// Hands out the numbers of the shared texts. The list of free numbers always has room for every number
// handed out, so giving one back (which a text's last holder does while it is destroyed) never allocates.
#include "model/text_number_pool.hpp"

#include <algorithm>

namespace veloxa::model {

namespace {

constexpr std::size_t free_list_first_room = 256;

} // namespace

std::optional<std::uint32_t> TextNumberPool::take()
{
    if (!free_.empty()) {
        const std::uint32_t number = free_.back();
        free_.pop_back();
        return number;
    }
    if (highest_ == most_)
        return std::nullopt;
    if (free_.capacity() <= highest_)
        free_.reserve(std::max(free_list_first_room, free_.capacity() * 2));
    return ++highest_;
}

void TextNumberPool::give_back(std::uint32_t number) noexcept
{
    free_.push_back(number);
}

} // namespace veloxa::model
