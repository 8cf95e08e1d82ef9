// UTF-8 checks and conversions shared by the readers, the JSON writer and the text limits. Invalid input is
// replaced, never thrown: one U+FFFD for each maximal subpart, the count the Unicode standard recommends.
#include "model/utf8.hpp"

#include <cstdint>

namespace veloxa::model {

namespace {

// How far a sequence that starts at `text[pos]` is well-formed: the number of bytes that belong to it
// (lead byte plus valid continuations) and whether it is complete.
struct Prefix {
    std::size_t length;
    bool complete;
};

Prefix scan_sequence(std::string_view text, std::size_t pos)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(pos);
    if (lead < 0x80)
        return {1, true};

    std::size_t needed;
    std::uint8_t low = 0x80; // the second byte's allowed range
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {1, false};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < needed; ++k) {
        std::size_t i = pos + length;
        if (i >= text.size())
            return {length, false};
        std::uint8_t next = byte(i);
        std::uint8_t lo = k == 0 ? low : 0x80;
        std::uint8_t hi = k == 0 ? high : 0xBF;
        if (next < lo || next > hi)
            return {length, false};
        ++length;
    }
    return {length, true};
}

} // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos)
{
    if (pos >= text.size())
        return 0;
    Prefix prefix = scan_sequence(text, pos);
    return prefix.complete ? prefix.length : 0;
}

bool is_valid_utf8(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Plain ASCII runs are the common case; step over them eight bytes at a time.
        while (pos + 8 <= text.size()) {
            std::uint64_t word;
            __builtin_memcpy(&word, text.data() + pos, 8);
            if (word & 0x8080808080808080ULL)
                break;
            pos += 8;
        }
        if (pos >= text.size())
            break;
        Prefix prefix = scan_sequence(text, pos);
        if (!prefix.complete)
            return false;
        pos += prefix.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text)
{
    if (is_valid_utf8(text))
        return std::string(text); // the usual case, checked eight bytes at a time
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        Prefix prefix = scan_sequence(text, pos);
        if (prefix.complete)
            out.append(text.substr(pos, prefix.length));
        else
            out.append("\xEF\xBF\xBD");
        pos += prefix.length;
    }
    return out;
}

std::size_t utf8_char_count(std::string_view text)
{
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
            if (seen == count)
                return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

void append_utf8(std::string& out, char32_t code_point)
{
    auto put = [&](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
    std::uint32_t cp = code_point;
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

} // namespace veloxa::model
