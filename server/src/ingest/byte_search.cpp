// Substring search for the transcript prefilter. Many start positions are tested at once: a position is a
// candidate only when its byte is the needles' common first byte and the next one is one of their second
// bytes, which in long runs of text is rare; only candidates are compared whole. Blocks are 32 bytes on
// processors with AVX2 and 16 bytes (the compiler's portable vector types) elsewhere and for what the wide
// blocks leave. Needles without a common first byte are searched one by one.
#include "ingest/byte_search.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veloxa::ingest {
namespace {

using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t block_size = sizeof(Block);
constexpr std::size_t max_second_bytes = 4;

// What makes a position a candidate.
struct Candidates {
    char first = 0;
    std::array<char, max_second_bytes> seconds{};
    std::size_t second_count = 0;
};

Block splat(char byte)
{
    Block block;
    for (std::size_t k = 0; k < block_size; ++k)
        block[k] = static_cast<unsigned char>(byte);
    return block;
}

// Most candidates differ from every needle in their first four bytes ("uuid" and "user" beside "usage"):
// those are told apart inline, and only the rest compared whole.
bool matches_at(std::string_view haystack, std::size_t start, std::span<const std::string_view> needles)
{
    const char* at = haystack.data() + start;
    for (std::string_view needle : needles) {
        if (start + needle.size() > haystack.size())
            continue;
        if (needle.size() >= sizeof(std::uint32_t)) {
            std::uint32_t candidate_head = 0;
            std::uint32_t needle_head = 0;
            std::memcpy(&candidate_head, at, sizeof candidate_head);
            std::memcpy(&needle_head, needle.data(), sizeof needle_head);
            if (candidate_head != needle_head)
                continue;
        }
        if (std::memcmp(at, needle.data(), needle.size()) == 0)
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

#if defined(__x86_64__)
// The 32-byte blocks from `from`: the first match, or npos with `from` moved to where the blocks end. Made once
// for needles of one second byte (every transcript's needle but Codex's) and once for up to four, whose
// unused places repeat the last second byte.
// The candidates among the 32 positions from `at`, as a byte mask.
template <std::size_t SecondBytes>
__attribute__((target("avx2"))) __m256i candidates_at(const char* at, __m256i first, const __m256i (&seconds)[SecondBytes])
{
    const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    __m256i second_hits = _mm256_cmpeq_epi8(next, seconds[0]);
    for (std::size_t k = 1; k < SecondBytes; ++k)
        second_hits = _mm256_or_si256(second_hits, _mm256_cmpeq_epi8(next, seconds[k]));
    return _mm256_and_si256(_mm256_cmpeq_epi8(head, first), second_hits);
}

template <std::size_t SecondBytes>
__attribute__((target("avx2"))) std::size_t find_in_wide_blocks(std::string_view haystack, const Candidates& wanted,
                                                                 std::span<const std::string_view> needles,
                                                                 std::size_t& from)
{
    constexpr std::size_t wide_size = sizeof(__m256i);
    const __m256i first = _mm256_set1_epi8(wanted.first);
    __m256i seconds[SecondBytes];
    for (std::size_t k = 0; k < SecondBytes; ++k)
        seconds[k] = _mm256_set1_epi8(wanted.seconds[std::min(k, wanted.second_count - 1)]);
    const char* data = haystack.data();
    auto first_match = [&](std::size_t start, std::uint64_t hits) {
        for (; hits != 0; hits &= hits - 1) {
            const std::size_t candidate = start + static_cast<std::size_t>(__builtin_ctzll(hits));
            if (matches_at(haystack, candidate, needles))
                return candidate;
        }
        return std::string_view::npos;
    };
    // Two blocks a step, tested at once: most steps of a long text hold no candidate.
    std::size_t at = from;
    for (; at + 2 * wide_size + 1 <= haystack.size(); at += 2 * wide_size) {
        const __m256i low = candidates_at<SecondBytes>(data + at, first, seconds);
        const __m256i high = candidates_at<SecondBytes>(data + at + wide_size, first, seconds);
        if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high)) != 0)
            continue;
        const std::uint64_t hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
                                   std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
        if (const std::size_t found = first_match(at, hits); found != std::string_view::npos)
            return found;
    }
    for (; at + wide_size + 1 <= haystack.size(); at += wide_size) {
        const auto hits =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(candidates_at<SecondBytes>(data + at, first, seconds)));
        if (const std::size_t found = first_match(at, hits); found != std::string_view::npos)
            return found;
    }
    from = at;
    return std::string_view::npos;
}
#endif

} // namespace

bool contains_any(std::string_view haystack, std::span<const std::string_view> needles)
{
    return find_any(haystack, needles) != std::string_view::npos;
}

std::size_t find_any(std::string_view haystack, std::span<const std::string_view> needles)
{
    if (needles.empty())
        return std::string_view::npos;
    Candidates wanted;
    wanted.first = needles.front().empty() ? '\0' : needles.front().front();
    for (std::string_view needle : needles) {
        if (needle.size() < 2 || needle.front() != wanted.first)
            return find_each(haystack, needles, 0);
        const auto seconds_end = wanted.seconds.begin() + static_cast<std::ptrdiff_t>(wanted.second_count);
        if (std::find(wanted.seconds.begin(), seconds_end, needle[1]) != seconds_end)
            continue;
        if (wanted.second_count == max_second_bytes)
            return find_each(haystack, needles, 0);
        wanted.seconds[wanted.second_count++] = needle[1];
    }

    std::size_t at = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        const std::size_t found = wanted.second_count == 1
                                      ? find_in_wide_blocks<1>(haystack, wanted, needles, at)
                                      : find_in_wide_blocks<max_second_bytes>(haystack, wanted, needles, at);
        if (found != std::string_view::npos)
            return found;
    }
#endif
    const Block first_block = splat(wanted.first);
    std::array<Block, max_second_bytes> second_blocks{};
    for (std::size_t k = 0; k < wanted.second_count; ++k)
        second_blocks[k] = splat(wanted.seconds[k]);
    const char* data = haystack.data();
    for (; at + block_size + 1 <= haystack.size(); at += block_size) {
        Block head;
        Block next;
        std::memcpy(&head, data + at, block_size);
        std::memcpy(&next, data + at + 1, block_size);
        auto second_hits = next == second_blocks[0];
        for (std::size_t k = 1; k < wanted.second_count; ++k)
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
