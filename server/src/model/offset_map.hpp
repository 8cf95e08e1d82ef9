#pragma once

#include "model/agent_id.hpp"
#include "model/text_arena.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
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
// paths' bytes one after another in a text arena, the entries side by side in blocks of a few thousand, and an
// open-addressing table (at most three quarters full) of their places with a part of their hash. None of it
// lies among the small blocks that a pass takes and gives back, so what a pass frees can go back to the
// system. It reads like a standard map: entries have `first` (the path) and `second` (the position), in the
// order added; adding keeps every entry where it is, erasing moves the last entry into the place it frees and
// may move the paths' bytes, so it invalidates iterators and references.
class OffsetMap {
public:
    struct Entry {
        std::string_view first;
        FileState second;
    };

    template <bool Constant>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Constant, const Entry*, Entry*>;
        using reference = std::conditional_t<Constant, const Entry&, Entry&>;
        using Map = std::conditional_t<Constant, const OffsetMap, OffsetMap>;

        Iterator() = default;
        Iterator(Map* map, std::size_t index) : map_(map), index_(index) {}
        template <bool Other>
            requires(Constant && !Other)
        Iterator(const Iterator<Other>& other) : map_(other.map_), index_(other.index_)
        {
        }

        reference operator*() const { return map_->entry(index_); }
        pointer operator->() const { return &map_->entry(index_); }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        template <bool>
        friend class Iterator;

        Map* map_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using value_type = Entry;
    using size_type = std::size_t;

    OffsetMap() = default;
    OffsetMap(std::initializer_list<std::pair<std::string_view, FileState>> entries);
    OffsetMap(const OffsetMap& other);
    OffsetMap(OffsetMap&& other) noexcept;
    OffsetMap& operator=(const OffsetMap& other);
    OffsetMap& operator=(OffsetMap&& other) noexcept;
    ~OffsetMap() = default;

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator find(std::string_view path);
    const_iterator find(std::string_view path) const;
    bool contains(std::string_view path) const { return find(path) != end(); }
    std::size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }
    // The position of `path`; throws std::out_of_range when the map has none.
    FileState& at(std::string_view path);
    const FileState& at(std::string_view path) const;

    // The position of `path`, added at 0 (the default) when the map has none.
    FileState& operator[](std::string_view path);
    // Sets the position of `path`, adding the path when the map has none (then true). Throws
    // std::length_error past 2^32 - 1 entries or 4 GiB of paths.
    std::pair<iterator, bool> insert_or_assign(std::string_view path, const FileState& state);
    // Makes room for `count` entries without growing the table on the way.
    void reserve(std::size_t count);

    // Erases the position of `path`; 1 when there was one.
    std::size_t erase(std::string_view path);
    // Erases every entry for which `drop(entry)` is true; how many it erased.
    template <typename Predicate>
    friend std::size_t erase_if(OffsetMap& map, Predicate drop)
    {
        const std::size_t before = map.size_;
        for (std::size_t index = 0; index < map.size_;) {
            if (drop(std::as_const(map.entry(index))))
                map.remove(index);
            else
                ++index;
        }
        map.compact_paths_when_sparse();
        return before - map.size_;
    }
    void clear();

    // The same paths at the same positions, in whatever order.
    bool operator==(const OffsetMap& other) const;

private:
    // A slot holds one past the entry's index (0: empty) and the low 32 bits of its path's hash, which also
    // place it in tables of up to 2^32 slots.
    struct Slot {
        std::uint32_t entry = 0;
        std::uint32_t hash = 0;
    };
    struct FreeBlock {
        void operator()(Entry* block) const;
    };
    using Block = std::unique_ptr<Entry, FreeBlock>;

    static constexpr unsigned block_bits = 12;
    static constexpr std::size_t block_entries = std::size_t{1} << block_bits;
    static constexpr std::size_t index_mask = block_entries - 1;

    static std::uint32_t hash_of(std::string_view path);
    Entry& entry(std::size_t index) { return blocks_[index >> block_bits].get()[index & index_mask]; }
    const Entry& entry(std::size_t index) const { return blocks_[index >> block_bits].get()[index & index_mask]; }
    std::size_t slot_mask() const { return slots_.size() - 1; }
    // The slot holding `path`, or the empty slot where it would go; the table must not be empty.
    std::size_t find_slot(std::string_view path, std::uint32_t hash) const;
    // The index of the entry of `path`, or `size()` when there is none.
    std::size_t index_of(std::string_view path) const;
    // The slot holding the entry at `index`.
    std::size_t slot_of(std::size_t index) const;
    // Puts every slot into a table of `slots` slots (a power of two).
    void rehash(std::size_t slots);
    // Takes out the entry at `index`: its slot goes, and the last entry takes its place.
    void remove(std::size_t index);
    // Copies the paths into a new arena once most of the old one's bytes belong to erased entries.
    void compact_paths_when_sparse();

    std::vector<Block> blocks_;
    std::vector<Slot> slots_;
    TextArena paths_;
    std::size_t size_ = 0;
    std::size_t path_bytes_ = 0;  // bytes in `paths_`
    std::size_t erased_bytes_ = 0; // of them, those of erased entries
};

} // namespace veloxa::model
