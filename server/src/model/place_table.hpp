#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace veloxa::model {

// The table of places by hash of a map that keeps its entries side by side elsewhere (`OffsetMap`,
// `ViewKeyedMap`): each slot holds one past its entry's place (0: free) and 32 bits of its key's hash, found by
// linear probing from the slot the hash names. A freed slot takes the slots after it that it kept from their
// own place, so the table never holds marks of erased entries. The map keeps the keys and says how full the
// table may grow; it must hold at least one free slot.
class PlaceTable {
public:
    std::size_t slot_count() const noexcept { return slots_.size(); }
    bool empty() const noexcept { return slots_.empty(); }

    // The slot of the entry of `hash` whose key `is_key(place)` says is the one looked for, or the free slot
    // where it would go. The table must have slots.
    template <typename IsKey>
    std::size_t find(std::uint32_t hash, IsKey is_key) const
    {
        std::size_t at = hash & mask();
        for (; slots_[at].place != 0; at = (at + 1) & mask())
            if (slots_[at].hash == hash && is_key(slots_[at].place - std::size_t{1}))
                break;
        return at;
    }
    bool taken(std::size_t at) const noexcept { return slots_[at].place != 0; }
    // The place of the entry in the taken slot `at`.
    std::size_t place_at(std::size_t at) const noexcept { return slots_[at].place - std::size_t{1}; }
    // Puts the entry at `place` into the free slot `at`.
    void put(std::size_t at, std::uint32_t hash, std::size_t place) noexcept
    {
        slots_[at] = {static_cast<std::uint32_t>(place + 1), hash};
    }

    // The slot of the entry at `place`, whose key's hash is `hash`.
    std::size_t slot_of_place(std::size_t place, std::uint32_t hash) const noexcept
    {
        std::size_t at = hash & mask();
        while (slots_[at].place != place + 1)
            at = (at + 1) & mask();
        return at;
    }
    // Tells the slot of the entry at `from` (its key's hash `hash`) that the entry now lies at `to`.
    void move_place(std::size_t from, std::size_t to, std::uint32_t hash) noexcept
    {
        slots_[slot_of_place(from, hash)].place = static_cast<std::uint32_t>(to + 1);
    }

    // Frees the taken slot `at`: the slots after it that it kept from their own place move up.
    void free_slot(std::size_t at) noexcept
    {
        std::size_t hole = at;
        for (std::size_t next = (hole + 1) & mask(); slots_[next].place != 0; next = (next + 1) & mask()) {
            const std::size_t home = slots_[next].hash & mask();
            // The slot stays when its own place lies after the hole, up to it, going round the table.
            if (((next - home) & mask()) < ((next - hole) & mask()))
                continue;
            slots_[hole] = slots_[next];
            hole = next;
        }
        slots_[hole] = {};
    }

    // Puts every entry into a table of `slots` slots (a power of two, more than the entries).
    void rehash(std::size_t slots)
    {
        const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
        for (const Slot slot : old) {
            if (slot.place == 0)
                continue;
            std::size_t at = slot.hash & mask();
            while (slots_[at].place != 0)
                at = (at + 1) & mask();
            slots_[at] = slot;
        }
    }
    void clear() noexcept { slots_.clear(); }

private:
    struct Slot {
        std::uint32_t place = 0; // one past the entry's place; 0: free
        std::uint32_t hash = 0;
    };
    std::size_t mask() const noexcept { return slots_.size() - 1; }

    std::vector<Slot> slots_;
};

} // namespace veloxa::model
