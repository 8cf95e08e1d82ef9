#pragma once

#include <string_view>
#include <vector>

namespace veloxa::model {

// The pieces of `text` between its `separator`s, empty ones included: "a//b/" split at '/' gives "a", "",
// "b" and "", and "" gives one empty piece. The pieces view `text`.
inline std::vector<std::string_view> split_at(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        const std::size_t end = text.find(separator, from);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(from));
            return pieces;
        }
        pieces.push_back(text.substr(from, end - from));
        from = end + 1;
    }
}

} // namespace veloxa::model
