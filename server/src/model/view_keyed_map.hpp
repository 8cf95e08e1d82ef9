#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::model {

// A map from texts held elsewhere (each key is a view that must stand as long as its entry) to `Value`s, in
// two arrays instead of one allocation per entry: the entries side by side, and a table of their places by
// hash (open addressing with linear probing, at most half full). A hundred thousand entries made during a
// pass of short-lived allocations leave no holes among them when they go. Erasing moves the last entry into
// the hole, so pointers to entries stand only until the next insertion or erasure.
template <typename Value>
class ViewKeyedMap {
public:
    struct Entry {
        std::string_view key;
        Value value;
    };

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    // Room for `count` entries in all, made at once.
    void reserve(std::size_t count)
    {
        entries_.reserve(count);
        if (count * 2 > slots_.size())
            rehash(count * 2);
    }

    // The entry whose key is `key`'s text, or null. Its key may be made to view another copy of that text.
    Entry* find(std::string_view key) noexcept { return entry_at(slot_of(key, hash_of(key))); }
    const Entry* find(std::string_view key) const noexcept { return entry_at(slot_of(key, hash_of(key))); }

    // The value of `key`, made with `key` as its key when there was none.
    Value& operator[](std::string_view key)
    {
        const std::uint32_t hash = hash_of(key);
        if (Entry* known = entry_at(slot_of(key, hash)))
            return known->value;
        if ((entries_.size() + 1) * 2 > slots_.size())
            rehash(std::max<std::size_t>(16, slots_.size() * 2));
        std::size_t at = hash & mask();
        while (slots_[at] != 0)
            at = (at + 1) & mask();
        entries_.push_back({key, Value{}});
        slots_[at] = std::uint64_t{hash} << 32 | static_cast<std::uint32_t>(entries_.size());
        return entries_.back().value;
    }

    // Forgets the entry of `key`; false when there was none.
    bool erase(std::string_view key) noexcept
    {
        const std::size_t at = slot_of(key, hash_of(key));
        if (slots_.empty() || slots_[at] == 0)
            return false;
        erase_slot(at);
        return true;
    }

    // Forgets every entry for which `drop(entry)` holds.
    template <typename Drop>
    void erase_if(Drop drop)
    {
        for (std::size_t k = 0; k < entries_.size();) {
            if (drop(entries_[k]))
                erase_slot(slot_of_entry(k));
            else
                ++k;
        }
    }

    template <typename Visit>
    void for_each(Visit visit)
    {
        for (Entry& entry : entries_)
            visit(entry);
    }

private:
    // A slot holds its entry's hash above the entry's number (its place plus one); 0 marks a free slot.
    static std::uint32_t hash_of(std::string_view key) noexcept
    {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        return static_cast<std::uint32_t>(hash ^ (hash >> 32));
    }
    std::size_t mask() const noexcept { return slots_.size() - 1; }
    static std::size_t place_of(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot) - 1; }

    // The slot of `key`, or the free slot where it would go; 0 when there are no slots.
    std::size_t slot_of(std::string_view key, std::uint32_t hash) const noexcept
    {
        if (slots_.empty())
            return 0;
        std::size_t at = hash & mask();
        for (; slots_[at] != 0; at = (at + 1) & mask())
            if (static_cast<std::uint32_t>(slots_[at] >> 32) == hash && entries_[place_of(slots_[at])].key == key)
                break;
        return at;
    }
    std::size_t slot_of_entry(std::size_t place) const noexcept
    {
        std::size_t at = hash_of(entries_[place].key) & mask();
        while (place_of(slots_[at]) != place)
            at = (at + 1) & mask();
        return at;
    }
    Entry* entry_at(std::size_t at) noexcept
    {
        return slots_.empty() || slots_[at] == 0 ? nullptr : &entries_[place_of(slots_[at])];
    }
    const Entry* entry_at(std::size_t at) const noexcept
    {
        return slots_.empty() || slots_[at] == 0 ? nullptr : &entries_[place_of(slots_[at])];
    }

    // Frees the slot `at` and its entry: the slots after it that it kept from their places move up, and the
    // last entry takes the freed place.
    void erase_slot(std::size_t at) noexcept
    {
        const std::size_t place = place_of(slots_[at]);
        std::size_t hole = at;
        for (std::size_t next = (hole + 1) & mask(); slots_[next] != 0; next = (next + 1) & mask()) {
            const std::size_t home = static_cast<std::uint32_t>(slots_[next] >> 32) & mask();
            // The slot stays when its home lies after the hole, up to it, going round the table.
            if (((next - home) & mask()) < ((next - hole) & mask()))
                continue;
            slots_[hole] = slots_[next];
            hole = next;
        }
        slots_[hole] = 0;
        const std::size_t last = entries_.size() - 1;
        if (place != last) {
            const std::size_t moved = slot_of_entry(last);
            entries_[place] = std::move(entries_[last]);
            slots_[moved] = (slots_[moved] & ~std::uint64_t{0xffffffff}) | static_cast<std::uint32_t>(place + 1);
        }
        entries_.pop_back();
    }

    void rehash(std::size_t least)
    {
        std::size_t size = 16;
        while (size < least)
            size *= 2;
        slots_.assign(size, 0);
        for (std::size_t place = 0; place < entries_.size(); ++place) {
            const std::uint32_t hash = hash_of(entries_[place].key);
            std::size_t at = hash & mask();
            while (slots_[at] != 0)
                at = (at + 1) & mask();
            slots_[at] = std::uint64_t{hash} << 32 | static_cast<std::uint32_t>(place + 1);
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::uint64_t> slots_;
};

} // namespace veloxa::model
