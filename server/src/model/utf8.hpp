#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veloxa::model {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every maximal invalid subpart replaced by one U+FFFD, the way browsers and ICU decode.
std::string utf8_lossy(std::string_view text);

// The number of Unicode scalar values in `text`, which must be valid UTF-8.
std::size_t utf8_char_count(std::string_view text);

// The first `count` scalar values of `text` (all of it when it is shorter); `text` must be valid UTF-8.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Appends the UTF-8 form of the scalar value `code_point` (which must not be a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Length of the well-formed sequence starting at `text[pos]`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

} // namespace veloxa::model
