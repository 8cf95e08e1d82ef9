#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::model {

// The line ids counted in one transcript. A long session holds tens of thousands of them, kept for as long
// as the server runs, so they are held compactly: the ids' bytes one after another in one buffer, each after
// its length, found through an open-addressing table of their places in it (with a part of their hash),
// at most three quarters full. About 50 B per 36-character id, where a set of strings takes 124.
class LineIdSet {
public:
    LineIdSet() = default;
    LineIdSet(std::initializer_list<std::string_view> ids);

    // Adds `id`; false when the set already held it.
    bool insert(std::string_view id);
    bool contains(std::string_view id) const;

    // Where the set stands now, and the way back there: `rewind` takes out every id added after `mark()`
    // gave `mark` (a pass taken back).
    std::size_t mark() const { return texts_.size(); }
    void rewind(std::size_t mark);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The same ids, whatever the order they were added in.
    bool operator==(const LineIdSet& other) const;

private:
    // A slot holds one past the id's place in `texts_` in its low bits (0: empty) and the top bits of the id's
    // hash above them.
    static constexpr unsigned place_bits = 40;
    static constexpr std::uint64_t place_mask = (std::uint64_t{1} << place_bits) - 1;

    static std::uint64_t hash_of(std::string_view id);
    static std::uint64_t fragment_of(std::uint64_t hash) { return hash >> place_bits << place_bits; }
    std::string_view id_at(std::uint64_t slot) const;
    std::size_t mask() const { return slots_.size() - 1; }
    // The slot holding `id`, or the empty slot where it would go.
    std::size_t find(std::string_view id, std::uint64_t hash) const;
    // Puts every id back into a table of `slots` slots.
    void rebuild(std::size_t slots);

    std::string texts_;
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

} // namespace veloxa::model
