// Unicode case mapping and character classes, on top of ICU. Names of tools and folders are compared and
// built in their lower-, upper- and dashed forms; these helpers keep that in one place.
#include "model/unicode_text.hpp"

#include "model/ascii.hpp"
#include "model/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace veloxa::model {

namespace {

icu::UnicodeString to_icu(std::string_view text)
{
    // Invalid input is copied with U+FFFD replacements first, so valid input skips the extra copy.
    if (is_valid_utf8(text))
        return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::string clean = utf8_lossy(text);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<std::int32_t>(clean.size())));
}

std::string from_icu(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Plain ASCII text maps byte by byte; walks call these for every directory entry.
bool is_ascii(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

std::string unicode_lower(std::string_view text)
{
    if (is_ascii(text)) {
        // ASCII input never reaches ICU and keeps its length.
        return ascii_lower(text);
    }
    icu::UnicodeString u = to_icu(text);
    u.toLower(icu::Locale::getRoot());
    return from_icu(u);
}

std::string unicode_upper(std::string_view text)
{
    if (is_ascii(text)) {
        // Only a to z change; every other ASCII byte is kept as it is.
        std::string out(text);
        for (char& c : out)
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return out;
    }
    icu::UnicodeString u = to_icu(text);
    u.toUpper(icu::Locale::getRoot());
    return from_icu(u);
}

char32_t next_code_point(std::string_view text, std::size_t& pos)
{
    std::size_t length = utf8_sequence_length(text, pos);
    // Truncated or ill-formed sequences, and a `pos` at or past the end, all give U+FFFD and
    // advance one byte, so a loop over the text always moves forward.
    if (length == 0) {
        ++pos;
        return U'\uFFFD';
    }
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    char32_t cp;
    switch (length) {
    case 1: cp = byte(0); break;
    // The lead byte keeps its payload bits and each continuation byte adds six: C3 A9 gives (0x03
    // << 6) | 0x29, which is U+00E9.
    case 2: cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    default:
        cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        break;
    }
    pos += length;
    return cp;
}

std::string_view trim_unicode_white_space(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        char32_t cp = next_code_point(text, next);
        // An invalid byte stops the trim, so it stays in the result.
        if (utf8_sequence_length(text, start) == 0 || !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE))
            break;
        start = next;
    }
    // Walk forward remembering where the last non-space character ended.
    std::size_t end = start;
    std::size_t pos = start;
    // Invalid bytes count as non-space, so they are kept at the end too. An empty or all-space
    // text leaves `end` equal to `start` and gives an empty view.
    while (pos < text.size()) {
        bool valid = utf8_sequence_length(text, pos) != 0;
        char32_t cp = next_code_point(text, pos);
        if (!valid || !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE))
            end = pos;
    }
    return text.substr(start, end - start);
}

bool is_unicode_alphanumeric(char32_t code_point)
{
    auto c = static_cast<UChar32>(code_point);
    // Letters and other characters with the Alphabetic property pass here; numbers are checked by
    // their general category.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    std::int8_t category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

} // namespace veloxa::model
