#pragma once

#include "model/agent_id.hpp"
#include "model/place_table.hpp"
#include "model/text_arena.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::model {

// Which file a read position belongs to: the device and inode of the file measured under the path. A file
// replaced under the same path (an editor's save, a sync tool, log rotation) has another one.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

// A file that ends in an unfinished line too long to hold: the line starts at `from` (the file's read
// position) and was scanned up to `to` without a line end. Only what is written after `to` is read for it.
struct OverlongTail {
    std::int64_t from = 0;
    std::int64_t to = 0;

    bool operator==(const OverlongTail&) const = default;
};

// Read position of one transcript: bytes consumed (always the end of a complete line, or 0), the agent id
// of the source under which the file was first met, the file those bytes were read from (none until the
// file is measured, for positions stored before identities were kept), and a hash of the last bytes
// consumed (`ingest::hash_before`; none at 0 and for positions stored before it was kept), which tells a
// file rewritten in place under its position. `tail` holds only while it starts at `off` in that same file.
// Mirrored in the store's table `file_state`.
struct FileState {
    std::int64_t off = 0;
    AgentId agent = AgentId::workbuddy;
    std::optional<FileIdentity> identity;
    std::optional<OverlongTail> tail;
    std::optional<std::uint64_t> end_hash;

    FileState() = default;
    FileState(std::int64_t off_bytes, AgentId agent_id, std::optional<FileIdentity> file = std::nullopt,
              std::optional<OverlongTail> overlong = std::nullopt, std::optional<std::uint64_t> hash = std::nullopt)
        : off(off_bytes), agent(agent_id), identity(file), tail(overlong), end_hash(hash)
    {
    }
    bool operator==(const FileState&) const = default;

    // The overlong unfinished line that the file's bytes past `off` are known to be, if any.
    std::optional<OverlongTail> tail_at_offset() const
    {
        return identity && tail && tail->from == off ? tail : std::nullopt;
    }
};

// Offset map: transcript path text (invalid UTF-8 replaced by U+FFFD) to its read position. The server keeps
// one position for every transcript for as long as it runs, so the map holds them in blocks of its own: the
// paths' bytes one after another in a text arena, the positions packed side by side in blocks of a few
// thousand (48 bytes each; the rare overlong tails beside them), and an open-addressing table (at most three
// quarters full) of their places with a part of their hash. None of it lies among the small blocks that a pass
// takes and gives back, so what a pass frees can go back to the system. It reads like a standard map whose
// entries are given as values: `first` (the path, valid until an entry is erased) and `second` (a copy of the
// position), in the order added (an erased entry's place goes to the last one). Positions change through
// `insert_or_assign` and `update_each`.
class OffsetMap {
public:
    struct Entry {
        std::string_view first;
        FileState second;
    };

    class const_iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = Entry;
        // What `->` gives: the entry, held for the expression.
        struct pointer {
            Entry entry;
            const Entry* operator->() const { return &entry; }
        };

        const_iterator() = default;
        const_iterator(const OffsetMap* map, std::size_t index) : map_(map), index_(index) {}

        Entry operator*() const { return map_->entry_at(index_); }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++()
        {
            ++index_;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

    private:
        const OffsetMap* map_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = Entry;
    using size_type = std::size_t;

    OffsetMap() = default;
    OffsetMap(std::initializer_list<std::pair<std::string_view, FileState>> entries);
    OffsetMap(const OffsetMap& other);
    OffsetMap(OffsetMap&& other) noexcept;
    OffsetMap& operator=(const OffsetMap& other);
    OffsetMap& operator=(OffsetMap&& other) noexcept;
    ~OffsetMap() = default;

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const_iterator find(std::string_view path) const { return {this, index_of(path)}; }
    bool contains(std::string_view path) const { return index_of(path) != size_; }
    std::size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }
    // A copy of the position of `path`, const so that what would change the copy alone does not compile;
    // throws std::out_of_range when the map has none.
    const FileState at(std::string_view path) const;

    // Sets the position of `path`, adding the path when the map has none (then true). Throws
    // std::length_error past 2^32 - 1 entries or 4 GiB of paths.
    std::pair<const_iterator, bool> insert_or_assign(std::string_view path, const FileState& state);
    // Makes room for `count` entries without growing the table on the way.
    void reserve(std::size_t count);
    // Lets `change(path, state)` change the position of every entry.
    template <typename Change>
    void update_each(Change change)
    {
        for (std::size_t index = 0; index < size_; ++index) {
            Entry entry = entry_at(index);
            change(std::as_const(entry.first), entry.second);
            store(index, entry.second);
        }
    }

    // Erases the position of `path`; 1 when there was one.
    std::size_t erase(std::string_view path);
    // Erases every entry for which `drop(entry)` is true; how many it erased.
    template <typename Predicate>
    friend std::size_t erase_if(OffsetMap& map, Predicate drop)
    {
        const std::size_t before = map.size_;
        for (std::size_t index = 0; index < map.size_;) {
            if (drop(static_cast<const Entry&>(map.entry_at(index))))
                map.remove(index);
            else
                ++index;
        }
        map.compact_after_erasing();
        return before - map.size_;
    }
    void clear();

    // The same paths at the same positions, in whatever order.
    bool operator==(const OffsetMap& other) const;

private:
    // One position as the blocks hold it: the optional parts' values are kept when `held` says they are there
    // (the tail's in `tails_`).
    struct Packed {
        std::int64_t off = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t end_hash = 0;
        TextArena::Position path = 0;
        std::uint32_t path_bytes = 0;
        AgentId agent = AgentId::workbuddy;
        std::uint8_t held = 0;
    };
    static_assert(sizeof(Packed) == 48);
    static constexpr std::uint8_t held_identity = 1;
    static constexpr std::uint8_t held_end_hash = 2;
    static constexpr std::uint8_t held_tail = 4;

    struct FreeBlock {
        void operator()(Packed* block) const;
    };
    using Block = std::unique_ptr<Packed, FreeBlock>;

    static constexpr unsigned block_bits = 13;
    static constexpr std::size_t block_entries = std::size_t{1} << block_bits;
    static constexpr std::size_t index_mask = block_entries - 1;

    static std::uint32_t hash_of(std::string_view path);
    Packed& packed(std::size_t index) { return blocks_[index >> block_bits].get()[index & index_mask]; }
    const Packed& packed(std::size_t index) const { return blocks_[index >> block_bits].get()[index & index_mask]; }
    std::string_view path_at(std::size_t index) const;
    Entry entry_at(std::size_t index) const;
    // Writes `state` into the entry at `index`.
    void store(std::size_t index, const FileState& state);
    // The slot holding `path`, or the free slot where it would go; the table must have slots.
    std::size_t find_slot(std::string_view path, std::uint32_t hash) const;
    // The index of the entry of `path`, or `size()` when there is none.
    std::size_t index_of(std::string_view path) const;
    // Takes out the entry at `index`: its slot goes, and the last entry takes its place.
    void remove(std::size_t index);
    // Gives back the blocks past the last entry, and copies the paths into a new arena once most of the old
    // one's bytes belong to erased entries.
    void compact_after_erasing();

    std::vector<Block> blocks_;
    PlaceTable slots_; // the places of the entries, by the low 32 bits of their paths' hashes
    TextArena paths_;
    std::unordered_map<std::uint32_t, OverlongTail> tails_; // by entry index
    std::size_t size_ = 0;
    std::size_t path_bytes_ = 0;   // bytes in `paths_`
    std::size_t erased_bytes_ = 0; // of them, those of erased entries
};

} // namespace veloxa::model
