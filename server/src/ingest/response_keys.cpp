// Packed response keys and the index of a pass's responses. A first pass over gigabytes of transcripts holds
// the key of every response it met until it ends, for the store and to count each response once; packing the
// usual id shapes keeps that under half the bytes of the texts, and every other text is kept as it stands.
//
// A packed key is a run of parts, one per piece of the key between NULs. A part is a header byte (bits 0-2:
// the number of its leading text, bits 3-4: how its rest is written, bit 5: another part follows, bit 6: the
// rest has the usual length after its leading text), the length of its rest in characters unless it is the
// usual one (7 bits a byte, low bits first, the high bit set on every byte but the last), and its rest.
// Unused bits of the last byte of a rest are 0. No header has the number 7, so a byte 0xff never begins a
// key.
//
// A response list's block holds its responses one after the other, each as its packed key and then the
// records between it and the response before (7 bits a byte, as above). A response that does not fit in the
// rest of a block begins the next one; a byte 0xff after the last response of a block that is not full says
// so. A key longer than a block gets a block of its own, with that byte after it.
#include "ingest/response_keys.hpp"

#include "model/parallel.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veloxa::ingest {
namespace {

// The leading texts of the usual ids. Where two share a start, the longer one is taken.
constexpr std::array<std::string_view, 5> known_prefixes{"", "msg_01", "msg_", "req_011C", "req_"};
// The length of the rest that the ids of each leading text usually have; 0 for none.
constexpr std::array<std::size_t, 5> usual_rest_chars{0, 22, 0, 20, 0};

enum class RestForm : unsigned char {
    as_is = 0, // the bytes as they stand
    hex = 1,   // lowercase hexadecimal digits, four bits each
    word = 2,  // letters, digits, '-' and '_', six bits each
};

constexpr unsigned char prefix_bits = 0x07;
constexpr unsigned form_shift = 3;
constexpr unsigned char form_bits = 0x18;
constexpr unsigned char more_parts = 0x20;
constexpr unsigned char usual_length = 0x40;
constexpr char block_ends = static_cast<char>(0xff);

constexpr std::string_view hex_digits = "0123456789abcdef";
// In byte order, as the hexadecimal digits are: the packed rests of two texts of one shape then sort as the
// texts do.
constexpr std::string_view word_chars = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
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
    // The bytes are made room for at once: the key of every response of a pass goes through here.
    const std::size_t start = packed.size();
    packed.resize(start + (rest.size() * bits_each + 7) / 8);
    char* out = packed.data() + start;
    std::uint32_t pending = 0;
    unsigned count = 0;
    for (char c : rest) {
        pending = pending << bits_each | values[static_cast<unsigned char>(c)];
        count += bits_each;
        if (count >= 8) {
            count -= 8;
            *out++ = static_cast<char>(pending >> count);
            pending &= (1U << count) - 1;
        }
    }
    if (count > 0)
        *out = static_cast<char>(pending << (8 - count));
}

// The `chars` characters of a rest written four bits each into `text`, two to a byte.
char* write_hex_chars(char* text, const unsigned char* bytes, std::size_t chars)
{
    for (std::size_t k = 0; k + 1 < chars; k += 2, ++bytes) {
        *text++ = hex_digits[*bytes >> 4];
        *text++ = hex_digits[*bytes & 0x0f];
    }
    if (chars % 2 != 0)
        *text++ = hex_digits[*bytes >> 4];
    return text;
}

// The `chars` characters of a rest written six bits each into `text`, four to three bytes.
char* write_word_chars(char* text, const unsigned char* bytes, std::size_t chars)
{
    for (; chars >= 4; chars -= 4, bytes += 3) {
        const std::uint32_t bits = std::uint32_t{bytes[0]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[2];
        *text++ = word_chars[bits >> 18];
        *text++ = word_chars[(bits >> 12) & 0x3f];
        *text++ = word_chars[(bits >> 6) & 0x3f];
        *text++ = word_chars[bits & 0x3f];
    }
    if (chars == 0)
        return text;
    // One to three characters left, in as many bytes.
    std::uint32_t bits = std::uint32_t{bytes[0]} << 16;
    if (chars >= 2)
        bits |= std::uint32_t{bytes[1]} << 8;
    if (chars == 3)
        bits |= bytes[2];
    for (unsigned shift = 18; chars > 0; --chars, shift -= 6)
        *text++ = word_chars[(bits >> shift) & 0x3f];
    return text;
}

void append_varint(std::string& out, std::size_t value)
{
    for (;; value >>= 7) {
        if (value < 0x80) {
            out += static_cast<char>(value);
            return;
        }
        out += static_cast<char>(0x80 | (value & 0x7f));
    }
}

// The number written by `append_varint` at `at`, which is moved past it.
std::size_t read_varint(const char*& at)
{
    std::size_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        value |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return value;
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

    const bool usual = usual_rest_chars[prefix] != 0 && rest.size() == usual_rest_chars[prefix];
    packed += static_cast<char>(prefix | static_cast<unsigned>(form) << form_shift | (more ? more_parts : 0) |
                                (usual ? usual_length : 0));
    if (!usual)
        append_varint(packed, rest.size());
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
    head.chars = (head.header & usual_length) != 0 ? usual_rest_chars[head.header & prefix_bits] : read_varint(at);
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
    append_unpacked_key(packed, key);
}

void append_unpacked_key(std::string_view packed, std::string& text)
{
    const char* at = packed.data();
    while (true) {
        const PartHead head = read_head(at);
        const std::string_view prefix = known_prefixes[head.header & prefix_bits];
        const bool more = (head.header & more_parts) != 0;
        const std::size_t from = text.size();
        text.resize(from + prefix.size() + head.chars + (more ? 1 : 0));
        char* out = std::copy(prefix.begin(), prefix.end(), text.data() + from);
        const auto* rest = reinterpret_cast<const unsigned char*>(head.rest);
        switch (head.form) {
        case RestForm::hex: out = write_hex_chars(out, rest, head.chars); break;
        case RestForm::word: out = write_word_chars(out, rest, head.chars); break;
        case RestForm::as_is: out = std::copy_n(head.rest, head.chars, out); break;
        }
        if (!more)
            return;
        *out = '\0';
        at = head.rest + rest_bytes(head.form, head.chars);
    }
}

namespace {

// Fewer entries than this that share their keys' first bytes are sorted by comparing their keys.
constexpr std::size_t fewest_to_spread = 32;
// How many entries ahead a run's keys are asked from memory.
constexpr std::size_t read_ahead = 16;

void sort_by_comparing(std::span<PackedKeyAndNumber> entries)
{
    struct Keyed {
        std::string_view packed;
        PackedKeyAndNumber entry;
    };
    std::array<Keyed, fewest_to_spread> keyed;
    for (std::size_t k = 0; k < entries.size(); ++k)
        keyed[k] = {packed_key_at(entries[k].packed_key), entries[k]};
    std::sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(entries.size()),
              [](const Keyed& a, const Keyed& b) { return a.packed < b.packed; });
    for (std::size_t k = 0; k < entries.size(); ++k)
        entries[k] = keyed[k].entry;
}

// A run of entries whose keys share their first `depth` bytes.
struct KeyRun {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t depth = 0;
};

// At least this many entries are sorted on several cores, each taking some of the runs that the first
// spreads leave; at most this many cores.
constexpr std::size_t fewest_to_share = std::size_t{1} << 16;
constexpr unsigned most_sorting_threads = 4;

// Sorts `runs` of `entries` until they are sorted or, when `until_runs` is given, until there are that many
// runs left to sort: each is spread over 256 runs by its keys' byte at its depth, and a run short enough is
// sorted by comparing. `run_bytes` holds one byte for each entry, beside it.
void sort_runs(std::span<PackedKeyAndNumber> entries, std::span<unsigned char> run_bytes, std::vector<KeyRun>& runs,
               std::size_t until_runs = 0)
{
    while (!runs.empty() && (until_runs == 0 || runs.size() < until_runs)) {
        const KeyRun run = runs.back();
        runs.pop_back();
        const std::span<PackedKeyAndNumber> part = entries.subspan(run.from, run.to - run.from);
        if (part.size() < fewest_to_spread) {
            sort_by_comparing(part);
            continue;
        }
        if (packed_key_at(part.front().packed_key).size() <= run.depth)
            continue;
        // The keys lie all over memory: each run's bytes are read once, a few keys ahead of their use, and
        // kept beside the entries while they move.
        const std::span<unsigned char> bytes = run_bytes.subspan(run.from, part.size());
        std::array<std::size_t, 256> counts{};
        for (std::size_t k = 0; k < part.size(); ++k) {
            if (k + read_ahead < part.size())
                __builtin_prefetch(part[k + read_ahead].packed_key + run.depth);
            bytes[k] = static_cast<unsigned char>(part[k].packed_key[run.depth]);
            ++counts[bytes[k]];
        }
        if (counts[bytes.front()] == part.size()) {
            runs.push_back({run.from, run.to, run.depth + 1});
            continue;
        }
        std::array<std::size_t, 256> next{};
        std::array<std::size_t, 256> end{};
        for (std::size_t byte = 0, at = 0; byte < 256; ++byte) {
            next[byte] = at;
            at += counts[byte];
            end[byte] = at;
        }
        // Each entry is moved straight to its run's next free place, taking the entry there along.
        for (std::size_t byte = 0; byte < 256; ++byte) {
            while (next[byte] < end[byte]) {
                PackedKeyAndNumber moving = part[next[byte]];
                unsigned char moving_byte = bytes[next[byte]];
                while (moving_byte != byte) {
                    const std::size_t into = next[moving_byte]++;
                    std::swap(moving, part[into]);
                    std::swap(moving_byte, bytes[into]);
                }
                part[next[byte]++] = moving;
            }
        }
        for (std::size_t byte = 0, at = 0; byte < 256; at += counts[byte], ++byte)
            if (counts[byte] > 1)
                runs.push_back({run.from + at, run.from + at + counts[byte], run.depth + 1});
    }
}

} // namespace

// A most-significant-byte-first radix sort in place: the entries whose keys share their first `depth` bytes
// are spread over 256 runs by the next byte, each run then in turn, until a run is short enough to compare.
// No packed key begins another, so when the first key of a run is longer than `depth`, so is every other one,
// and when it is not, the run's keys are all that key. The runs are disjoint, so a large sort's runs are
// shared out among a few threads once the first spreads have made enough of them.
void sort_by_packed_key(std::span<PackedKeyAndNumber> entries)
{
    std::vector<KeyRun> runs;
    std::vector<unsigned char> run_bytes(entries.size()); // each entry's key's byte at its run's depth
    if (entries.size() > 1)
        runs.push_back({0, entries.size(), 0});
    const unsigned threads = model::thread_count(most_sorting_threads);
    if (threads == 1 || entries.size() < fewest_to_share) {
        sort_runs(entries, run_bytes, runs);
        return;
    }
    // Spread until each thread has several runs, then give them out largest first, each to the thread with
    // the fewest entries so far.
    sort_runs(entries, run_bytes, runs, 16 * threads);
    std::sort(runs.begin(), runs.end(),
              [](const KeyRun& a, const KeyRun& b) { return a.to - a.from > b.to - b.from; });
    std::vector<std::vector<KeyRun>> shares(threads);
    std::vector<std::size_t> share_entries(threads, 0);
    for (const KeyRun& run : runs) {
        const auto least = static_cast<std::size_t>(
            std::min_element(share_entries.begin(), share_entries.end()) - share_entries.begin());
        shares[least].push_back(run);
        share_entries[least] += run.to - run.from;
    }
    model::run_shares(threads, [&](unsigned share) { sort_runs(entries, run_bytes, shares[share]); });
}

void ResponseList::add(std::size_t record, std::string_view packed)
{
    std::string gap;
    append_varint(gap, record - (size_ == 0 ? 0 : last_record_ + 1));
    char* at = room_for(packed.size() + gap.size());
    if (size_ % group_size == 0) {
        const std::size_t block = blocks_.size() - 1;
        const auto offset = static_cast<std::size_t>(at - blocks_.back().get());
        groups_.push_back(
            {static_cast<std::uint32_t>(block << offset_bits | offset), static_cast<std::uint32_t>(record)});
    }
    std::memcpy(at, packed.data(), packed.size());
    std::memcpy(at + packed.size(), gap.data(), gap.size());
    last_ = at;
    last_record_ = record;
    ++size_;
}

// Room for `bytes` more in the last block, or in a new one. Positions name at most 2^14 blocks, 4 GiB.
char* ResponseList::room_for(std::size_t bytes)
{
    if (block_bytes - used_ >= bytes) {
        used_ += bytes;
        return blocks_.back().get() + used_ - bytes;
    }
    if (used_ < block_bytes)
        blocks_.back()[used_] = block_ends;
    if (blocks_.size() == std::size_t{1} << (32 - offset_bits))
        throw std::length_error("response list full: " + std::to_string(blocks_.size()) + " blocks");
    if (bytes >= block_bytes) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes + 1));
        blocks_.back()[bytes] = block_ends;
        used_ = block_bytes; // the next response begins a block of its own
    } else {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_bytes));
        used_ = bytes;
    }
    return blocks_.back().get();
}

ResponseList::Place ResponseList::find(std::size_t response) const
{
    const GroupStart start = groups_[response / group_size];
    const std::size_t block = start.place >> offset_bits;
    Place place{block, blocks_[block].get() + (start.place & ((std::uint32_t{1} << offset_bits) - 1)), start.record};
    for (std::size_t k = response % group_size; k > 0; --k)
        place = next(place);
    return place;
}

ResponseList::Place ResponseList::next(const Place& place) const
{
    const std::string_view key = packed_key_at(place.at);
    const char* at = key.data() + key.size();
    read_varint(at); // this response's gap
    Place after{place.block, at, 0};
    if (static_cast<std::size_t>(at - blocks_[place.block].get()) == block_bytes || *at == block_ends) {
        after.block = place.block + 1;
        after.at = blocks_[after.block].get();
    }
    const std::string_view next_key = packed_key_at(after.at);
    const char* gap = next_key.data() + next_key.size();
    after.record = place.record + 1 + read_varint(gap);
    return after;
}

std::string_view ResponseList::packed_key(std::size_t response) const
{
    return packed_key_at(response + 1 == size_ ? last_ : find(response).at);
}

std::string_view ResponseList::key(std::size_t response, std::string& text) const
{
    unpack_key(packed_key(response), text);
    return text;
}

void ResponseList::for_each(const std::function<void(std::size_t, std::size_t, std::string_view)>& visit) const
{
    if (size_ == 0)
        return;
    Place place = find(0);
    for (std::size_t response = 0;; ++response) {
        visit(response, place.record, packed_key_at(place.at));
        if (response + 1 == size_)
            return;
        place = next(place);
    }
}

void ResponseList::for_each_key_place(std::size_t first, std::size_t end,
                                      const std::function<void(std::size_t, KeyPlace)>& visit) const
{
    assert(end <= size_);
    if (first >= end)
        return;
    Place place = find(first);
    for (std::size_t response = first;; ++response) {
        const auto offset = static_cast<std::size_t>(place.at - blocks_[place.block].get());
        visit(place.record, static_cast<KeyPlace>(place.block << offset_bits | offset));
        if (response + 1 == end)
            return;
        place = next(place);
    }
}

bool ResponseList::operator==(const ResponseList& other) const
{
    if (size() != other.size())
        return false;
    std::vector<std::pair<std::size_t, std::string_view>> mine;
    mine.reserve(size());
    for_each([&](std::size_t, std::size_t record, std::string_view packed) { mine.emplace_back(record, packed); });
    bool same = true;
    other.for_each([&](std::size_t response, std::size_t record, std::string_view packed) {
        same = same && mine[response] == std::pair(record, packed);
    });
    return same;
}

namespace {

// The first part of a packed key: its header without the bit that says whether another part follows, the
// length of its rest and its rest.
struct MessagePart {
    unsigned char header = 0;
    std::size_t chars = 0;
    std::string_view rest;
};

MessagePart message_part(std::string_view packed)
{
    const PartHead head = read_head(packed.data());
    return {static_cast<unsigned char>(head.header & ~more_parts), head.chars,
            std::string_view(head.rest, rest_bytes(head.form, head.chars))};
}

} // namespace

bool same_message(std::string_view packed, std::string_view other)
{
    const MessagePart a = message_part(packed);
    const MessagePart b = message_part(other);
    return a.header == b.header && a.chars == b.chars && a.rest == b.rest;
}

std::uint32_t message_fingerprint_of(std::string_view packed)
{
    const MessagePart part = message_part(packed);
    const std::size_t full = std::hash<std::string_view>{}(part.rest) ^
                             ((std::size_t{part.header} << 32 | part.chars) * 0x9e3779b97f4a7c15U);
    return static_cast<std::uint32_t>(full ^ (full >> 32));
}

std::uint32_t ResponseIndex::fingerprint_of(std::string_view packed)
{
    const std::size_t full = std::hash<std::string_view>{}(packed);
    return static_cast<std::uint32_t>(full ^ (full >> 32));
}

std::optional<std::size_t> ResponseIndex::find(std::string_view packed, std::uint32_t fingerprint) const
{
    if (slots_.empty())
        return std::nullopt;
    const std::uint32_t high = fingerprint & ~mask();
    for (std::uint32_t at = fingerprint & mask(); slots_[at] != 0; at = (at + 1) & mask()) {
        const std::uint32_t slot = slots_[at];
        if ((slot & ~mask()) != high)
            continue;
        const std::string_view held = responses_.packed_key((slot & mask()) - 1);
        if (same_ != nullptr ? same_(held, packed) : held == packed)
            return (slot & mask()) - 1;
    }
    return std::nullopt;
}

void ResponseIndex::reserve(std::size_t count)
{
    std::size_t size = std::max<std::size_t>(64, slots_.size());
    while (count * 4 > size * 3)
        size *= 2;
    if (size > slots_.size())
        grow(size);
}

void ResponseIndex::add_next(std::uint32_t fingerprint)
{
    if ((count_ + 1) * 4 > slots_.size() * 3)
        grow(std::max<std::size_t>(64, slots_.size() * 2));
    place(fingerprint, count_);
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
// order (the list's blocks from their start).
void ResponseIndex::grow(std::size_t size)
{
    slots_.assign(size, 0);
    responses_.for_each([&](std::size_t position, std::size_t, std::string_view packed) {
        if (position < count_)
            place(fingerprint_(packed), position);
    });
}

} // namespace veloxa::ingest
