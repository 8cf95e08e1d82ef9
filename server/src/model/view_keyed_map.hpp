#pragma once

#include "model/place_table.hpp"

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
        if (count * 2 > slots_.slot_count())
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
        if ((entries_.size() + 1) * 2 > slots_.slot_count())
            rehash(std::max<std::size_t>(16, slots_.slot_count() * 2));
        slots_.put(slot_of(key, hash), hash, entries_.size());
        entries_.push_back({key, Value{}});
        return entries_.back().value;
    }

    // Forgets the entry of `key`; false when there was none.
    bool erase(std::string_view key) noexcept
    {
        const std::size_t at = slot_of(key, hash_of(key));
        if (slots_.empty() || !slots_.taken(at))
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
                erase_slot(slots_.slot_of_place(k, hash_of(entries_[k].key)));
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
    static std::uint32_t hash_of(std::string_view key) noexcept
    {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        return static_cast<std::uint32_t>(hash ^ (hash >> 32));
    }

    // The slot of `key`, or the free slot where it would go; 0 when there are no slots.
    std::size_t slot_of(std::string_view key, std::uint32_t hash) const noexcept
    {
        if (slots_.empty())
            return 0;
        return slots_.find(hash, [&](std::size_t place) { return entries_[place].key == key; });
    }
    Entry* entry_at(std::size_t at) noexcept
    {
        return slots_.empty() || !slots_.taken(at) ? nullptr : &entries_[slots_.place_at(at)];
    }
    const Entry* entry_at(std::size_t at) const noexcept
    {
        return slots_.empty() || !slots_.taken(at) ? nullptr : &entries_[slots_.place_at(at)];
    }

    // Frees the slot `at` and its entry; the last entry takes the freed place.
    void erase_slot(std::size_t at) noexcept
    {
        const std::size_t place = slots_.place_at(at);
        slots_.free_slot(at);
        const std::size_t last = entries_.size() - 1;
        if (place != last) {
            slots_.move_place(last, place, hash_of(entries_[last].key));
            entries_[place] = std::move(entries_[last]);
        }
        entries_.pop_back();
    }

    // A table of at least `least` slots (a power of two, 16 at the least).
    void rehash(std::size_t least)
    {
        std::size_t size = 16;
        while (size < least)
            size *= 2;
        slots_.rehash(size);
    }

    std::vector<Entry> entries_;
    PlaceTable slots_;
};

} // namespace veloxa::model
