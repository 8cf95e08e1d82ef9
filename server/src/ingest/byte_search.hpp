#pragma once

#include <span>
#include <string_view>

namespace veloxa::ingest {

// Whether the bytes of `needle` occur in `haystack` (an empty needle always does).
bool contains_bytes(std::string_view haystack, std::string_view needle);

// Whether any of `needles` occurs in `haystack`, in one pass when the needles share their first byte (the
// prefilter's quoted words all begin with a quote). The transcript prefilter runs this over every new byte.
bool contains_any(std::string_view haystack, std::span<const std::string_view> needles);

// Where the first occurrence of any of `needles` in `haystack` begins; npos when there is none. The same search,
// for running it over many lines at once.
std::size_t find_any(std::string_view haystack, std::span<const std::string_view> needles);

} // namespace veloxa::ingest
