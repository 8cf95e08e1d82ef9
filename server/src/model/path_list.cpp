// A listing's paths in one block: the characters are counted first, so that the block is made once at its
// final size and filled in order.
#include "model/path_list.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace veloxa::model {

PathList::PathList(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    std::size_t bytes = 0;
    for (const std::string& path : paths)
        bytes += path.size() + 1;
    if (bytes > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("path list larger than 4 GiB");
    chars_ = std::make_unique_for_overwrite<char[]>(bytes);
    starts_.reserve(paths.size() + 1);
    std::uint32_t at = 0;
    for (const std::string& path : paths) {
        starts_.push_back(at);
        std::memcpy(chars_.get() + at, path.c_str(), path.size() + 1);
        at += static_cast<std::uint32_t>(path.size() + 1);
    }
    starts_.push_back(at);
}

} // namespace veloxa::model
