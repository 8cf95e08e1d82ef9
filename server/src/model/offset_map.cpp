// The offset map's blocks. An entry's index names its block (the high bits) and its place there; entries are
// written in place as they are added. Erasing moves the last entry into the freed place and shifts back the
// table's slots that follow the erased one's, so the table never holds marks of erased entries; the paths'
// bytes are copied anew once erased ones make up most of them.
#include "model/offset_map.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace veloxa::model {
namespace {

// The table starts at 16 slots and doubles whenever one more entry would fill it past three
// quarters: the 13th entry gives (12 + 1) × 4 = 52 > 16 × 3 = 48, so the table grows to 32.
constexpr std::size_t first_slots = 16;
// Entry indices are keys of `tails_` as 32-bit values, so `insert_or_assign` refuses a new entry
// once `size_` reaches this.
constexpr std::size_t max_entries = std::numeric_limits<std::uint32_t>::max();

} // namespace

void OffsetMap::FreeBlock::operator()(Packed* block) const
{
    // Frees the whole block with the same allocator and count that `insert_or_assign` used to get
    // it.
    std::allocator<Packed>{}.deallocate(block, block_entries);
}

OffsetMap::OffsetMap(std::initializer_list<std::pair<std::string_view, FileState>> entries)
{
    // Sizing the table first means the entries below go in without a rehash on the way; a path
    // listed twice keeps its last state.
    reserve(entries.size());
    for (const auto& [path, state] : entries)
        insert_or_assign(path, state);
}

OffsetMap::OffsetMap(const OffsetMap& other)
{
    reserve(other.size_);
    // Entries are added again in iteration order, so each keeps its index. The copy's arena holds
    // only live paths, and its `erased_bytes_` starts at zero.
    for (const auto& [path, state] : other)
        insert_or_assign(path, state);
}

OffsetMap::OffsetMap(OffsetMap&& other) noexcept
    : blocks_(std::exchange(other.blocks_, {})), slots_(std::exchange(other.slots_, {})),
      paths_(std::exchange(other.paths_, {})), tails_(std::exchange(other.tails_, {})),
      size_(std::exchange(other.size_, 0)), path_bytes_(std::exchange(other.path_bytes_, 0)),
      erased_bytes_(std::exchange(other.erased_bytes_, 0))
{
}

OffsetMap& OffsetMap::operator=(const OffsetMap& other)
{
    // A copy is built first and then moved in, so a copy that throws leaves `*this` as it was.
    if (this != &other)
        *this = OffsetMap(other);
    return *this;
}

OffsetMap& OffsetMap::operator=(OffsetMap&& other) noexcept
{
    if (this != &other) {
        blocks_ = std::exchange(other.blocks_, {});
        slots_ = std::exchange(other.slots_, {});
        paths_ = std::exchange(other.paths_, {});
        tails_ = std::exchange(other.tails_, {});
        size_ = std::exchange(other.size_, 0);
        path_bytes_ = std::exchange(other.path_bytes_, 0);
        erased_bytes_ = std::exchange(other.erased_bytes_, 0);
    }
    return *this;
}

std::uint32_t OffsetMap::hash_of(std::string_view path)
{
    // Only the low 32 bits of the hash are kept, matching what `slots_` is keyed by.
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(path));
}

std::string_view OffsetMap::path_at(std::size_t index) const
{
    const Packed& entry = packed(index);
    return {paths_.at(entry.path), entry.path_bytes};
}

OffsetMap::Entry OffsetMap::entry_at(std::size_t index) const
{
    const Packed& entry = packed(index);
    std::optional<FileIdentity> identity;
    // Each optional part is rebuilt only when its `held` bit is set; the zeros that `store` writes
    // for an absent part are never read back.
    if (entry.held & held_identity)
        identity.emplace(entry.device, entry.inode);
    std::optional<OverlongTail> tail;
    if (entry.held & held_tail)
        tail = tails_.at(static_cast<std::uint32_t>(index));
    std::optional<std::uint64_t> end_hash;
    if (entry.held & held_end_hash)
        end_hash = entry.end_hash;
    return {path_at(index), FileState{entry.off, entry.agent, identity, tail, end_hash}};
}

void OffsetMap::store(std::size_t index, const FileState& state)
{
    // `held` is rewritten last because the tail branch below still reads the old bit to decide
    // whether `tails_` has an entry to drop.
    Packed& entry = packed(index);
    entry.off = state.off;
    entry.agent = state.agent;
    entry.device = state.identity ? state.identity->device : 0;
    entry.inode = state.identity ? state.identity->inode : 0;
    entry.end_hash = state.end_hash.value_or(0);
    if (state.tail)
        tails_.insert_or_assign(static_cast<std::uint32_t>(index), *state.tail);
    else if (entry.held & held_tail)
        tails_.erase(static_cast<std::uint32_t>(index));
    entry.held = static_cast<std::uint8_t>((state.identity ? held_identity : 0) |
                                           (state.end_hash ? held_end_hash : 0) | (state.tail ? held_tail : 0));
}

std::size_t OffsetMap::find_slot(std::string_view path, std::uint32_t hash) const
{
    // Candidate slots are confirmed by comparing the stored path at their index, so two paths with
    // equal 32-bit hashes stay apart.
    return slots_.find(hash, [&](std::size_t index) { return path_at(index) == path; });
}

std::size_t OffsetMap::index_of(std::string_view path) const
{
    // An empty map may have no table at all, and `find_slot` needs slots, so `size_` (not found)
    // is returned first.
    if (size_ == 0)
        return size_;
    const std::size_t at = find_slot(path, hash_of(path));
    return slots_.taken(at) ? slots_.place_at(at) : size_;
}

const FileState OffsetMap::at(std::string_view path) const
{
    const std::size_t index = index_of(path);
    if (index == size_)
        throw std::out_of_range("no read position for " + std::string(path));
    return entry_at(index).second;
}

std::pair<OffsetMap::const_iterator, bool> OffsetMap::insert_or_assign(std::string_view path, const FileState& state)
{
    const std::uint32_t hash = hash_of(path);
    // An existing path keeps its index; only its state is overwritten.
    std::size_t at = slots_.empty() ? 0 : find_slot(path, hash);
    if (!slots_.empty() && slots_.taken(at)) {
        const std::size_t index = slots_.place_at(at);
        store(index, state);
        return {{this, index}, false};
    }

    // A new entry: room in the table and in the blocks, then its path's copy.
    if (size_ == max_entries)
        throw std::length_error("offset map full: " + std::to_string(max_entries) + " entries");
    if ((size_ + 1) * 4 > slots_.slot_count() * 3) {
        slots_.rehash(std::max(first_slots, slots_.slot_count() * 2));
        // A rehash moves every slot, so the free slot found before it is stale and is searched
        // again.
        at = find_slot(path, hash);
    }
    // A new block is needed each time `size_` is a multiple of 8192: at `size_` 8192, 8192 >> 13 =
    // 1 equals `blocks_.size()` of 1.
    if ((size_ >> block_bits) == blocks_.size())
        blocks_.push_back(Block(std::allocator<Packed>{}.allocate(block_entries)));
    Packed& entry = *std::construct_at(&packed(size_));
    entry.path = paths_.add(path);
    entry.path_bytes = static_cast<std::uint32_t>(path.size());
    path_bytes_ += path.size();
    store(size_, state);
    // The slot is filled only after the entry and its state are written, so a lookup through it
    // always finds a complete entry.
    slots_.put(at, hash, size_);
    return {{this, size_++}, true};
}

void OffsetMap::reserve(std::size_t count)
{
    std::size_t slots = std::max(first_slots, slots_.slot_count());
    // For 100 entries: 100 × 4 = 400 exceeds 128 × 3 = 384, so the table gets 256 slots. Only the
    // vector of block pointers is reserved; blocks are still allocated one by one.
    while (count * 4 > slots * 3)
        slots *= 2;
    if (slots != slots_.slot_count())
        slots_.rehash(slots);
    blocks_.reserve((count + index_mask) >> block_bits);
}

void OffsetMap::remove(std::size_t index)
{
    // 1. The entry's slot goes.
    slots_.free_slot(slots_.slot_of_place(index, hash_of(path_at(index))));
    erased_bytes_ += packed(index).path_bytes;
    if (packed(index).held & held_tail)
        tails_.erase(static_cast<std::uint32_t>(index));

    // 2. The last entry takes the freed place.
    const std::size_t last = size_ - 1;
    if (index != last) {
        // The last entry's slot is repointed before its data is copied down; its tail moves to the
        // new index too.
        slots_.move_place(last, index, hash_of(path_at(last)));
        packed(index) = packed(last);
        if (const auto tail = tails_.find(static_cast<std::uint32_t>(last)); tail != tails_.end()) {
            tails_.emplace(static_cast<std::uint32_t>(index), tail->second);
            tails_.erase(tail);
        }
    }
    // The freed block and path bytes are left in place; callers run `compact_after_erasing`
    // afterwards.
    --size_;
}

std::size_t OffsetMap::erase(std::string_view path)
{
    const std::size_t index = index_of(path);
    if (index == size_)
        return 0;
    remove(index);
    compact_after_erasing();
    return 1;
}

void OffsetMap::compact_after_erasing()
{
    // Keeps ceil(size_ / 8192) blocks: 8193 entries keep two blocks, 0 entries keep none.
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>((size_ + index_mask) >> block_bits), blocks_.end());
    // Paths are copied anew only when erased bytes exceed half: 501 erased of 1000.
    if (erased_bytes_ * 2 <= path_bytes_)
        return;
    TextArena paths;
    for (std::size_t index = 0; index < size_; ++index)
        packed(index).path = paths.add(path_at(index));
    paths_ = std::move(paths);
    // `path_bytes_` now counts only the live paths copied into the new arena.
    path_bytes_ -= erased_bytes_;
    erased_bytes_ = 0;
}

void OffsetMap::clear() { *this = OffsetMap(); }

bool OffsetMap::operator==(const OffsetMap& other) const
{
    if (size_ != other.size_)
        return false;
    for (std::size_t index = 0; index < size_; ++index) {
        const std::size_t found = other.index_of(path_at(index));
        // Each path is looked up in `other`, so equal maps may hold their entries in different
        // orders.
        if (found == other.size_ || other.entry_at(found).second != entry_at(index).second)
            return false;
    }
    return true;
}

} // namespace veloxa::model
