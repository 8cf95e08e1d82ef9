// The process-wide table of shared texts. It is split into shards by hash so that the parser threads of a
// first pass seldom wait for each other. A count drops to zero only under its shard's lock, the same lock a
// lookup takes before it adds a holder, so a text is never handed out while it is being freed.
#include "model/shared_text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <ostream>
#include <unordered_map>
#include <utility>

namespace veloxa::model {

struct SharedText::Entry {
    std::atomic<std::size_t> holders{1};
    std::size_t size = 0;
    std::size_t shard = 0;

    char* chars() noexcept { return reinterpret_cast<char*>(this + 1); }
    std::string_view text() noexcept { return {chars(), size}; }
};

namespace {

constexpr std::size_t shard_count = 32;
// How many holds a TextCache takes on a shared copy at a time.
constexpr std::size_t cache_hold_batch = 4096;
// A TextCache's first table.
constexpr std::size_t cache_first_slots = 64;

struct Shard {
    std::mutex mutex;
    // Keys view the entry's own characters, which live exactly as long as the entry.
    std::unordered_map<std::string_view, void*> entries;
};

// Never destroyed, so texts held by objects with static storage stay valid until the process ends.
std::array<Shard, shard_count>& shards()
{
    static auto* table = new std::array<Shard, shard_count>();
    return *table;
}

} // namespace

SharedText::SharedText(std::string_view text)
{
    if (text.empty())
        return;
    const std::size_t shard_index = std::hash<std::string_view>{}(text) % shard_count;
    Shard& shard = shards()[shard_index];
    std::lock_guard lock(shard.mutex);
    if (auto found = shard.entries.find(text); found != shard.entries.end()) {
        entry_ = static_cast<Entry*>(found->second);
        entry_->holders.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    void* memory = ::operator new(sizeof(Entry) + text.size());
    auto* entry = new (memory) Entry();
    entry->size = text.size();
    entry->shard = shard_index;
    std::memcpy(entry->chars(), text.data(), text.size());
    shard.entries.emplace(entry->text(), entry);
    entry_ = entry;
}

SharedText::SharedText(const SharedText& other) noexcept
    : entry_(other.entry_)
{
    if (entry_ != nullptr)
        entry_->holders.fetch_add(1, std::memory_order_relaxed);
}

SharedText& SharedText::operator=(const SharedText& other) noexcept
{
    Entry* entry = other.entry_; // read first: `other` may be this text
    if (entry != nullptr)
        entry->holders.fetch_add(1, std::memory_order_relaxed);
    release();
    entry_ = entry;
    return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept
{
    if (this != &other) {
        release();
        entry_ = other.entry_;
        other.entry_ = nullptr;
    }
    return *this;
}

std::string_view SharedText::view() const noexcept
{
    // The empty text still points at characters: C APIs such as SQLite read a null pointer as "no value".
    return entry_ != nullptr ? entry_->text() : std::string_view("", 0);
}

void SharedText::release() noexcept
{
    Entry* entry = entry_;
    entry_ = nullptr;
    if (entry == nullptr)
        return;
    // Other holders remain: drop this one without the lock.
    std::size_t holders = entry->holders.load(std::memory_order_relaxed);
    while (holders > 1)
        if (entry->holders.compare_exchange_weak(holders, holders - 1, std::memory_order_release,
                                                 std::memory_order_relaxed))
            return;
    // Possibly the last holder: decide under the lock, where no lookup can add one meanwhile.
    Shard& shard = shards()[entry->shard];
    std::lock_guard lock(shard.mutex);
    if (entry->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    shard.entries.erase(entry->text());
    entry->~Entry();
    ::operator delete(entry);
}

TextCache::~TextCache()
{
    // The cache's own copy still holds each text, so giving back the spare holds never frees one.
    for (Slot& slot : slots_)
        if (slot.spare_holds > 0)
            slot.text.entry_->holders.fetch_sub(slot.spare_holds, std::memory_order_release);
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
        slot.text.entry_->holders.fetch_add(cache_hold_batch, std::memory_order_relaxed);
        slot.spare_holds = cache_hold_batch;
    }
    --slot.spare_holds;
    SharedText copy;
    copy.entry_ = slot.text.entry_;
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
        count += shard.entries.size();
    }
    return count;
}

} // namespace veloxa::model
