#pragma once

// The ASCII rules of texts whose rules are ASCII. Case folding (HTTP header names and media types, host
// names, file extensions, registry and assistant names): only 'A' to 'Z' change, whatever the locale, and
// bytes above 0x7F are left as they are; full Unicode case mapping is in unicode_text.hpp. Hexadecimal
// digits (percent-escapes, JSON \u escapes).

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

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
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
