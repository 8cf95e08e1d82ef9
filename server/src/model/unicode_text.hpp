#pragma once

#include <string>
#include <string_view>

namespace veloxa::model {

// Full Unicode case mapping (root locale, so "ß" upper-cases to "SS"). Invalid UTF-8 is replaced by
// U+FFFD first.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// `text` without the characters of the Unicode White_Space property at both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// Whether a scalar value is Alphabetic or Numeric (general categories Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t code_point);

// Decodes the scalar value that starts at `text[pos]` and moves `pos` past it; an invalid sequence gives
// U+FFFD and moves one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

} // namespace veloxa::model
