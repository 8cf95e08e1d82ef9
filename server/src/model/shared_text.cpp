// The process-wide table of shared texts. Each text has an entry under its number; the entries sit in
// chunks that are never moved or freed, each twice as large as the one before, so a text's characters are
// found from its number with one lookup in a small fixed directory and no lock. Finding the number of a
// text goes through a table split into shards by hash, so that the parser threads of a first pass seldom wait
// for each other. A count drops to zero only under its shard's lock, the same lock a lookup takes before it
// adds a holder, so a text is never handed out while it is being freed.
#include "model/shared_text.hpp"

#include "model/text_number_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <vector>
#include <utility>

namespace veloxa::model {

namespace {

// The entry of one number: the characters of the text that holds it, and how many hold that text.
struct Entry {
    const char* chars = "";
    std::size_t size = 0;
    std::atomic<std::size_t> holders{0};
    std::uint32_t shard = 0;
    std::uint32_t tag = 0; // its place in the shard's table (`text_tag`)

    std::string_view text() const noexcept { return {chars, size}; }
};

constexpr std::size_t shard_count = 32;
// How many holds a TextCache takes on a shared copy at a time.
constexpr std::size_t cache_hold_batch = 4096;
// A TextCache's first table.
constexpr std::size_t cache_first_slots = 64;

// Chunk 0 holds the entries of numbers 0 to 255; chunk c after it those from 2^(c+7) to 2^(c+8) - 1.
constexpr unsigned first_chunk_bits = 8;
constexpr std::size_t chunk_count = std::numeric_limits<std::uint32_t>::digits - first_chunk_bits + 1;

constexpr unsigned chunk_of(std::uint32_t number) noexcept
{
    constexpr std::uint32_t first_chunk_numbers = (1u << first_chunk_bits) - 1;
    return static_cast<unsigned>(std::bit_width(number | first_chunk_numbers)) - first_chunk_bits;
}
constexpr std::uint32_t first_number_of(unsigned chunk) noexcept
{
    return (1u << (chunk + first_chunk_bits - 1)) & ~((1u << first_chunk_bits) - 1);
}
constexpr std::size_t entries_of(unsigned chunk) noexcept
{
    return std::size_t{1} << (chunk == 0 ? first_chunk_bits : chunk + first_chunk_bits - 1);
}
static_assert(chunk_of(0) == 0 && chunk_of(255) == 0 && chunk_of(256) == 1 && chunk_of(511) == 1);
static_assert(first_number_of(0) == 0 && first_number_of(1) == 256 && first_number_of(2) == 512);
static_assert(chunk_of(std::numeric_limits<std::uint32_t>::max()) == chunk_count - 1);
static_assert(first_number_of(chunk_count - 1) + (entries_of(chunk_count - 1) - 1) ==
              std::numeric_limits<std::uint32_t>::max());

// The first chunk is static: the empty text's entry 0 is always there, so a view needs no test for it.
constinit std::array<Entry, entries_of(0)> first_chunk{};
constinit std::array<std::atomic<Entry*>, chunk_count> chunks{first_chunk.data()};

Entry& entry_of(std::uint32_t number) noexcept
{
    const unsigned chunk = chunk_of(number);
    return chunks[chunk].load(std::memory_order_acquire)[number - first_number_of(chunk)];
}

// The shard of a text, from its hash, and its tag: the hash's other bits, which place it in the shard's table.
std::size_t shard_of(std::size_t hash) noexcept
{
    return hash % shard_count;
}
std::uint32_t text_tag(std::size_t hash) noexcept
{
    return static_cast<std::uint32_t>(hash >> 32);
}

// The numbers of one shard's texts by their characters: open addressing with linear probing over a power of
// two of slots, at most half used. A slot holds a text's tag above its number (0 for a free slot); the
// characters are compared in the number's entry, so that the table holds nothing else.
class NumberTable {
public:
    explicit NumberTable(std::pmr::memory_resource* memory)
        : slots_(memory)
    {
    }

    std::size_t size() const noexcept { return used_; }

    // The number of the text `text`, whose tag is `tag`, or 0.
    std::uint32_t find(std::string_view text, std::uint32_t tag) const noexcept
    {
        if (slots_.empty())
            return 0;
        for (std::size_t at = tag & mask();; at = (at + 1) & mask()) {
            const std::uint64_t slot = slots_[at];
            if (slot == 0)
                return 0;
            const auto number = static_cast<std::uint32_t>(slot);
            if (static_cast<std::uint32_t>(slot >> 32) == tag && entry_of(number).text() == text)
                return number;
        }
    }

    // Adds `number`, of a text with the tag `tag` that the table does not hold.
    void add(std::uint32_t number, std::uint32_t tag)
    {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        place(std::uint64_t{tag} << 32 | number);
        ++used_;
    }

    // Removes `number`, held with the tag `tag`: the slots after it that it kept from their places move up.
    void erase(std::uint32_t number, std::uint32_t tag) noexcept
    {
        std::size_t hole = tag & mask();
        while (static_cast<std::uint32_t>(slots_[hole]) != number)
            hole = (hole + 1) & mask();
        for (std::size_t at = (hole + 1) & mask(); slots_[at] != 0; at = (at + 1) & mask()) {
            const std::size_t home = static_cast<std::uint32_t>(slots_[at] >> 32) & mask();
            // The slot stays when its home lies after the hole, up to it, going round the table.
            if (((at - home) & mask()) < ((at - hole) & mask()))
                continue;
            slots_[hole] = slots_[at];
            hole = at;
        }
        slots_[hole] = 0;
        --used_;
    }

private:
    std::size_t mask() const noexcept { return slots_.size() - 1; }
    void place(std::uint64_t slot) noexcept
    {
        std::size_t at = static_cast<std::uint32_t>(slot >> 32) & mask();
        while (slots_[at] != 0)
            at = (at + 1) & mask();
        slots_[at] = slot;
    }
    void grow()
    {
        std::pmr::vector<std::uint64_t> old(std::max<std::size_t>(16, slots_.size() * 2), 0,
                                            slots_.get_allocator());
        old.swap(slots_);
        for (const std::uint64_t slot : old)
            if (slot != 0)
                place(slot);
    }

    std::pmr::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
};

struct Shard {
    std::mutex mutex;
    // The characters of the shard's texts and its table, in blocks of the shard's own. Made one by one on
    // the threads that first meet them, they would sit among those threads' passing allocations: a first
    // pass's hundred thousand session names alone would keep every reading thread's heap from giving back
    // what the pass freed around them.
    std::pmr::unsynchronized_pool_resource memory;
    NumberTable numbers{&memory};
};

// The numbers and the growth of the chunks, under one lock: taken only to make a text never seen before or
// to free one, always after its shard's lock.
struct Numbering {
    std::mutex mutex;
    TextNumberPool numbers{SharedText::most_distinct};
};

// Never destroyed, so texts held by objects with static storage stay valid until the process ends.
std::array<Shard, shard_count>& shards()
{
    static auto* table = new std::array<Shard, shard_count>();
    return *table;
}
Numbering& numbering()
{
    static auto* numbering = new Numbering();
    return *numbering;
}

// A number for a new text, with its entry in place.
std::uint32_t take_number()
{
    Numbering& all = numbering();
    std::lock_guard lock(all.mutex);
    const std::optional<std::uint32_t> number = all.numbers.take();
    if (!number)
        throw std::length_error("too many distinct texts at once");
    const unsigned chunk = chunk_of(*number);
    if (chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
        try {
            chunks[chunk].store(new Entry[entries_of(chunk)], std::memory_order_release);
        } catch (...) {
            all.numbers.give_back(*number);
            throw;
        }
    }
    return *number;
}

void give_back_number(std::uint32_t number) noexcept
{
    Numbering& all = numbering();
    std::lock_guard lock(all.mutex);
    all.numbers.give_back(number);
}

} // namespace

SharedText::SharedText(std::string_view text)
{
    if (text.empty())
        return;
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::size_t shard_index = shard_of(hash);
    const std::uint32_t tag = text_tag(hash);
    Shard& shard = shards()[shard_index];
    std::lock_guard lock(shard.mutex);
    if (const std::uint32_t found = shard.numbers.find(text, tag); found != 0) {
        number_ = found;
        entry_of(number_).holders.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto* chars = static_cast<char*>(shard.memory.allocate(text.size(), 1));
    std::uint32_t number = 0;
    try {
        number = take_number();
    } catch (...) {
        shard.memory.deallocate(chars, text.size(), 1);
        throw;
    }
    try {
        shard.numbers.add(number, tag);
    } catch (...) {
        give_back_number(number);
        shard.memory.deallocate(chars, text.size(), 1);
        throw;
    }
    std::memcpy(chars, text.data(), text.size());
    Entry& entry = entry_of(number);
    entry.chars = chars;
    entry.size = text.size();
    entry.shard = static_cast<std::uint32_t>(shard_index);
    entry.tag = tag;
    entry.holders.store(1, std::memory_order_relaxed);
    number_ = number;
}

SharedText::SharedText(const SharedText& other) noexcept
    : number_(other.number_)
{
    if (number_ != 0)
        entry_of(number_).holders.fetch_add(1, std::memory_order_relaxed);
}

SharedText& SharedText::operator=(const SharedText& other) noexcept
{
    const std::uint32_t number = other.number_; // read first: `other` may be this text
    if (number != 0)
        entry_of(number).holders.fetch_add(1, std::memory_order_relaxed);
    if (number_ != 0)
        drop(number_);
    number_ = number;
    return *this;
}

std::string_view SharedText::view() const noexcept
{
    // The empty text still points at characters: C APIs such as SQLite read a null pointer as "no value".
    return entry_of(number_).text();
}

namespace {

// Possibly the last holder of `entry`: decided under its shard's lock, where no lookup can add one meanwhile.
// Kept apart so that dropping one of many holders costs no more than its few instructions.
[[gnu::noinline]] void drop_possibly_last(Entry& entry, std::uint32_t number) noexcept
{
    Shard& shard = shards()[entry.shard];
    std::lock_guard lock(shard.mutex);
    if (entry.holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    shard.numbers.erase(number, entry.tag);
    shard.memory.deallocate(const_cast<char*>(std::exchange(entry.chars, "")), std::exchange(entry.size, 0), 1);
    give_back_number(number);
}

} // namespace

void SharedText::drop(std::uint32_t number) noexcept
{
    Entry& entry = entry_of(number);
    // Other holders remain: drop this one without the lock.
    std::size_t holders = entry.holders.load(std::memory_order_relaxed);
    while (holders > 1)
        if (entry.holders.compare_exchange_weak(holders, holders - 1, std::memory_order_release,
                                                std::memory_order_relaxed))
            return;
    drop_possibly_last(entry, number);
}

TextCache::~TextCache()
{
    // The cache's own copy still holds each text, so giving back the spare holds never frees one.
    for (Slot& slot : slots_)
        if (slot.spare_holds > 0)
            entry_of(slot.text.number_).holders.fetch_sub(slot.spare_holds, std::memory_order_release);
}

bool TextCache::Slot::holds(std::size_t text_hash, std::string_view other) const noexcept
{
    if (hash != text_hash || size != other.size())
        return false;
    const std::string_view own = size <= inline_bytes ? std::string_view(bytes.data(), size) : text.view();
    return own == other;
}

std::optional<SharedText> TextCache::find(std::string_view text)
{
    if (text.empty() || slots_.empty())
        return std::nullopt;
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.text.empty())
            return std::nullopt;
        if (slot.holds(hash, text))
            return hand_out(slot);
    }
}

SharedText TextCache::add(std::string_view text)
{
    if (text.empty())
        return SharedText();
    if ((used_ + 1) * 4 > slots_.size() * 3)
        grow();
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (!slots_[at].text.empty() && !slots_[at].holds(hash, text))
        at = (at + 1) & mask;
    Slot& slot = slots_[at];
    if (slot.text.empty()) {
        slot.hash = hash;
        slot.text = SharedText(text);
        constexpr std::size_t widest = std::numeric_limits<std::uint32_t>::max();
        slot.size = static_cast<std::uint32_t>(std::min(text.size(), widest)); // a wider text never matches
        if (text.size() <= inline_bytes)
            std::memcpy(slot.bytes.data(), text.data(), text.size());
        ++used_;
    }
    return hand_out(slot);
}

void TextCache::grow()
{
    const std::size_t size = std::max(cache_first_slots, slots_.size() * 2);
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    const std::size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
        if (slot.text.empty())
            continue;
        std::size_t at = slot.hash & mask;
        while (!slots_[at].text.empty())
            at = (at + 1) & mask;
        slots_[at] = std::move(slot);
    }
}

SharedText TextCache::hand_out(Slot& slot)
{
    if (slot.spare_holds == 0) {
        entry_of(slot.text.number_).holders.fetch_add(cache_hold_batch, std::memory_order_relaxed);
        slot.spare_holds = cache_hold_batch;
    }
    --slot.spare_holds;
    SharedText copy;
    copy.number_ = slot.text.number_;
    return copy;
}

std::size_t RecentTexts::slot_of(std::string_view text) noexcept
{
    return std::hash<std::string_view>{}(text) % slot_count;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text)
{
    return out << text.view();
}

std::size_t SharedText::distinct_count()
{
    std::size_t count = 0;
    for (Shard& shard : shards()) {
        std::lock_guard lock(shard.mutex);
        count += shard.numbers.size();
    }
    return count;
}

} // namespace veloxa::model
