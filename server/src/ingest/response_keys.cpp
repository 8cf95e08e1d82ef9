// Packed response keys and the index of a pass's responses. A first pass over gigabytes of transcripts holds
// the key of every response it met until it ends, for the store and to count each response once; packing the
// usual id shapes keeps that under half the bytes of the texts, and every other text is kept as it stands.
//
// A packed key is a run of parts, one per piece of the key between NULs. A part is a header byte (bits 0-2:
// the number of its leading text, bits 3-4: how its rest is written, bit 5: another part follows), the length
// of its rest in characters (7 bits a byte, low bits first, the high bit set on every byte but the last), and
// its rest. Unused bits of the last byte of a rest are 0.
#include "ingest/response_keys.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace veloxa::ingest {
namespace {

// The leading texts of the usual ids. Where two share a start, the longer one is taken.
constexpr std::array<std::string_view, 5> known_prefixes{"", "msg_01", "msg_", "req_011C", "req_"};

enum class RestForm : unsigned char {
    as_is = 0, // the bytes as they stand
    hex = 1,   // lowercase hexadecimal digits, four bits each
    word = 2,  // letters, digits, '-' and '_', six bits each
};

constexpr unsigned char prefix_bits = 0x07;
constexpr unsigned form_shift = 3;
constexpr unsigned char form_bits = 0x18;
constexpr unsigned char more_parts = 0x20;

constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::string_view word_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char not_in_alphabet = 0xff;

// Each byte's value in `alphabet`, or `not_in_alphabet`.
constexpr std::array<unsigned char, 256> values_in(std::string_view alphabet)
{
    std::array<unsigned char, 256> values{};
    values.fill(not_in_alphabet);
    for (std::size_t k = 0; k < alphabet.size(); ++k)
        values[static_cast<unsigned char>(alphabet[k])] = static_cast<unsigned char>(k);
    return values;
}

constexpr std::array<unsigned char, 256> hex_values = values_in(hex_digits);
constexpr std::array<unsigned char, 256> word_values = values_in(word_chars);

bool all_in(std::string_view text, const std::array<unsigned char, 256>& values)
{
    for (char c : text)
        if (values[static_cast<unsigned char>(c)] == not_in_alphabet)
            return false;
    return true;
}

std::size_t rest_bytes(RestForm form, std::size_t chars)
{
    switch (form) {
    case RestForm::hex: return (chars + 1) / 2;
    case RestForm::word: return (chars * 6 + 7) / 8;
    case RestForm::as_is: break;
    }
    return chars;
}

// `bits_each` bits of each character's value, the first character in the highest bits.
void append_bits(std::string& packed, std::string_view rest, const std::array<unsigned char, 256>& values,
                 unsigned bits_each)
{
    std::uint32_t pending = 0;
    unsigned count = 0;
    for (char c : rest) {
        pending = pending << bits_each | values[static_cast<unsigned char>(c)];
        count += bits_each;
        if (count >= 8) {
            count -= 8;
            packed += static_cast<char>(pending >> count);
            pending &= (1U << count) - 1;
        }
    }
    if (count > 0)
        packed += static_cast<char>(pending << (8 - count));
}

void append_chars(std::string& text, const char* bytes, std::size_t chars, std::string_view alphabet, unsigned bits_each)
{
    std::uint32_t pending = 0;
    unsigned count = 0;
    for (std::size_t k = 0; k < chars; ++k) {
        if (count < bits_each) {
            pending = pending << 8 | static_cast<unsigned char>(*bytes++);
            count += 8;
        }
        count -= bits_each;
        text += alphabet[(pending >> count) & ((1U << bits_each) - 1)];
        pending &= (1U << count) - 1;
    }
}

void append_part(std::string& packed, std::string_view part, bool more)
{
    std::size_t prefix = 0;
    for (std::size_t k = 1; k < known_prefixes.size(); ++k)
        if (part.starts_with(known_prefixes[k]) && known_prefixes[k].size() > known_prefixes[prefix].size())
            prefix = k;
    const std::string_view rest = part.substr(known_prefixes[prefix].size());
    RestForm form = RestForm::as_is;
    if (!rest.empty() && all_in(rest, hex_values))
        form = RestForm::hex;
    else if (!rest.empty() && all_in(rest, word_values))
        form = RestForm::word;

    packed += static_cast<char>(prefix | static_cast<unsigned>(form) << form_shift | (more ? more_parts : 0));
    for (std::size_t length = rest.size();; length >>= 7) {
        if (length < 0x80) {
            packed += static_cast<char>(length);
            break;
        }
        packed += static_cast<char>(0x80 | (length & 0x7f));
    }
    switch (form) {
    case RestForm::hex: append_bits(packed, rest, hex_values, 4); break;
    case RestForm::word: append_bits(packed, rest, word_values, 6); break;
    case RestForm::as_is: packed += rest; break;
    }
}

// One part of a packed key read: its header, its rest's form and length, and where its rest begins.
struct PartHead {
    unsigned char header = 0;
    RestForm form = RestForm::as_is;
    std::size_t chars = 0;
    const char* rest = nullptr;
};

PartHead read_head(const char* at)
{
    PartHead head;
    head.header = static_cast<unsigned char>(*at++);
    head.form = static_cast<RestForm>((head.header & form_bits) >> form_shift);
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        head.chars |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            break;
    }
    head.rest = at;
    return head;
}

} // namespace

void append_packed_key(std::string& packed, std::string_view key)
{
    while (true) {
        const std::size_t nul = key.find('\0');
        append_part(packed, key.substr(0, nul), nul != std::string_view::npos);
        if (nul == std::string_view::npos)
            return;
        key.remove_prefix(nul + 1);
    }
}

std::string_view packed_key_at(const char* at)
{
    const char* end = at;
    while (true) {
        const PartHead head = read_head(end);
        end = head.rest + rest_bytes(head.form, head.chars);
        if ((head.header & more_parts) == 0)
            return {at, static_cast<std::size_t>(end - at)};
    }
}

void unpack_key(std::string_view packed, std::string& key)
{
    key.clear();
    const char* at = packed.data();
    while (true) {
        const PartHead head = read_head(at);
        key += known_prefixes[head.header & prefix_bits];
        switch (head.form) {
        case RestForm::hex: append_chars(key, head.rest, head.chars, hex_digits, 4); break;
        case RestForm::word: append_chars(key, head.rest, head.chars, word_chars, 6); break;
        case RestForm::as_is: key.append(head.rest, head.chars); break;
        }
        at = head.rest + rest_bytes(head.form, head.chars);
        if ((head.header & more_parts) == 0)
            return;
        key += '\0';
    }
}

void ResponseList::add(std::size_t record, std::string_view packed)
{
    responses_.push_back({static_cast<std::uint32_t>(record), keys_.add(packed)});
}

std::string_view ResponseList::key(std::size_t response, std::string& text) const
{
    unpack_key(packed_key(response), text);
    return text;
}

bool ResponseList::operator==(const ResponseList& other) const
{
    if (size() != other.size())
        return false;
    for (std::size_t k = 0; k < size(); ++k)
        if (record(k) != other.record(k) || packed_key(k) != other.packed_key(k))
            return false;
    return true;
}

std::uint32_t ResponseIndex::fingerprint_of(std::string_view packed)
{
    const std::size_t full = std::hash<std::string_view>{}(packed);
    return static_cast<std::uint32_t>(full ^ (full >> 32));
}

std::optional<std::size_t> ResponseIndex::find(std::string_view packed) const
{
    if (slots_.empty())
        return std::nullopt;
    const std::uint32_t fingerprint = fingerprint_(packed);
    const std::uint32_t high = fingerprint & ~mask();
    for (std::uint32_t at = fingerprint & mask(); slots_[at] != 0; at = (at + 1) & mask()) {
        const std::uint32_t slot = slots_[at];
        if ((slot & ~mask()) == high && responses_.packed_key((slot & mask()) - 1) == packed)
            return (slot & mask()) - 1;
    }
    return std::nullopt;
}

void ResponseIndex::add_next()
{
    if ((count_ + 1) * 4 > slots_.size() * 3)
        grow();
    place(fingerprint_(responses_.packed_key(count_)), count_);
    ++count_;
}

void ResponseIndex::place(std::uint32_t fingerprint, std::size_t position)
{
    std::uint32_t at = fingerprint & mask();
    while (slots_[at] != 0)
        at = (at + 1) & mask();
    slots_[at] = (fingerprint & ~mask()) | static_cast<std::uint32_t>(position + 1);
}

// The slots keep too few bits of each fingerprint to place it again, so the keys are read again, in their
// order (the list's arena from its start).
void ResponseIndex::grow()
{
    slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
    for (std::size_t position = 0; position < count_; ++position)
        place(fingerprint_(responses_.packed_key(position)), position);
}

} // namespace veloxa::ingest
