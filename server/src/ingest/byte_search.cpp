// Substring search for the transcript prefilter. Sixteen start positions are tested at once with the
// compiler's portable vector types: a position is a candidate only when its byte is the needles' common
// first byte and the next one is one of their second bytes, which in long runs of text is rare; only
// candidates are compared whole. Needles without a common first byte are searched one by one.
#include "ingest/byte_search.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace veloxa::ingest {
namespace {

using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t block_size = sizeof(Block);
constexpr std::size_t max_second_bytes = 4;

Block splat(char byte)
{
    Block block;
    for (std::size_t k = 0; k < block_size; ++k)
        block[k] = static_cast<unsigned char>(byte);
    return block;
}

bool matches_at(std::string_view haystack, std::size_t start, std::span<const std::string_view> needles)
{
    for (std::string_view needle : needles) {
        if (start + needle.size() <= haystack.size() &&
            std::memcmp(haystack.data() + start, needle.data(), needle.size()) == 0)
            return true;
    }
    return false;
}

// The first position at or after `from` where one of the needles begins, each searched on its own.
std::size_t find_each(std::string_view haystack, std::span<const std::string_view> needles, std::size_t from)
{
    std::size_t first = std::string_view::npos;
    for (std::string_view needle : needles)
        first = std::min(first, haystack.find(needle, from));
    return first;
}

} // namespace

bool contains_any(std::string_view haystack, std::span<const std::string_view> needles)
{
    return find_any(haystack, needles) != std::string_view::npos;
}

std::size_t find_any(std::string_view haystack, std::span<const std::string_view> needles)
{
    if (needles.empty())
        return std::string_view::npos;
    std::array<char, max_second_bytes> seconds{};
    std::size_t second_count = 0;
    const char first = needles.front().empty() ? '\0' : needles.front().front();
    for (std::string_view needle : needles) {
        if (needle.size() < 2 || needle.front() != first)
            return find_each(haystack, needles, 0);
        if (std::find(seconds.begin(), seconds.begin() + second_count, needle[1]) != seconds.begin() + second_count)
            continue;
        if (second_count == max_second_bytes)
            return find_each(haystack, needles, 0);
        seconds[second_count++] = needle[1];
    }

    const Block first_block = splat(first);
    std::array<Block, max_second_bytes> second_blocks{};
    for (std::size_t k = 0; k < second_count; ++k)
        second_blocks[k] = splat(seconds[k]);
    const char* data = haystack.data();
    std::size_t at = 0;
    for (; at + block_size + 1 <= haystack.size(); at += block_size) {
        Block head;
        Block next;
        std::memcpy(&head, data + at, block_size);
        std::memcpy(&next, data + at + 1, block_size);
        auto second_hits = next == second_blocks[0];
        for (std::size_t k = 1; k < second_count; ++k)
            second_hits |= next == second_blocks[k];
        auto hits = (head == first_block) & second_hits;
        std::uint64_t halves[2];
        std::memcpy(halves, &hits, sizeof halves);
        if ((halves[0] | halves[1]) == 0)
            continue;
        for (std::size_t k = 0; k < block_size; ++k) {
            if (hits[k] != 0 && matches_at(haystack, at + k, needles))
                return at + k;
        }
    }
    return find_each(haystack, needles, at);
}

bool contains_bytes(std::string_view haystack, std::string_view needle)
{
    if (needle.empty())
        return true;
    return contains_any(haystack, std::span<const std::string_view>(&needle, 1));
}

} // namespace veloxa::ingest
