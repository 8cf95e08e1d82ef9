#pragma once

// ASCII case folding for the texts whose rules are ASCII (HTTP header names and media types, host names,
// file extensions, registry and assistant names): only 'A' to 'Z' change, whatever the locale, and bytes
// above 0x7F are left as they are. Full Unicode case mapping is in unicode_text.hpp.

#include <algorithm>
#include <string>
#include <string_view>

namespace veloxa::model {

constexpr char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// Whether `a` and `b` are equal without regard to ASCII case.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Whether `text` begins with `prefix` without regard to ASCII case.
constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept
{
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

} // namespace veloxa::model
