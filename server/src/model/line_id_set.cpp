// A compact set of the line ids of one transcript. Each id is written once into one growing buffer as a
// little-endian base-128 length followed by its bytes; the table holds, per id, its place in the buffer and
// the top of its hash, so most probes that miss are told apart without reading the buffer. Ids lie in the
// buffer in the order they were added, so the ids added since a mark are those placed at or after it.
#include "model/line_id_set.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace veloxa::model {

namespace {

constexpr std::size_t first_slots = 16;

void append_length(std::string& out, std::size_t length)
{
    while (length >= 0x80) {
        out.push_back(static_cast<char>(0x80 | (length & 0x7f)));
        length >>= 7;
    }
    out.push_back(static_cast<char>(length));
}

} // namespace

LineIdSet::LineIdSet(std::initializer_list<std::string_view> ids)
{
    for (std::string_view id : ids)
        insert(id);
}

std::uint64_t LineIdSet::hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

std::string_view LineIdSet::id_at(std::uint64_t slot) const
{
    std::size_t at = static_cast<std::size_t>((slot & place_mask) - 1);
    std::size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(texts_[at++]);
        length |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            break;
    }
    return std::string_view(texts_).substr(at, length);
}

std::size_t LineIdSet::find(std::string_view id, std::uint64_t hash) const
{
    const std::uint64_t fragment = fragment_of(hash);
    std::size_t at = hash & mask();
    while (slots_[at] != 0 && !(fragment_of(slots_[at]) == fragment && id_at(slots_[at]) == id))
        at = (at + 1) & mask();
    return at;
}

bool LineIdSet::contains(std::string_view id) const
{
    return count_ > 0 && slots_[find(id, hash_of(id))] != 0;
}

bool LineIdSet::insert(std::string_view id)
{
    if ((count_ + 1) * 4 > slots_.size() * 3)
        rebuild(std::max(first_slots, slots_.size() * 2));
    const std::uint64_t hash = hash_of(id);
    const std::size_t at = find(id, hash);
    if (slots_[at] != 0)
        return false;
    slots_[at] = fragment_of(hash) | (texts_.size() + 1);
    append_length(texts_, id.size());
    texts_.append(id);
    ++count_;
    return true;
}

void LineIdSet::rewind(std::size_t mark)
{
    if (mark >= texts_.size())
        return;
    std::size_t kept = 0;
    for (std::uint64_t slot : slots_)
        kept += slot != 0 && (slot & place_mask) - 1 < mark;
    texts_.resize(mark);
    for (std::uint64_t& slot : slots_)
        if (slot != 0 && (slot & place_mask) - 1 >= mark)
            slot = 0;
    count_ = kept;
    rebuild(slots_.size());
}

bool LineIdSet::operator==(const LineIdSet& other) const
{
    if (count_ != other.count_)
        return false;
    for (std::uint64_t slot : slots_)
        if (slot != 0 && !other.contains(id_at(slot)))
            return false;
    return true;
}

void LineIdSet::rebuild(std::size_t slots)
{
    std::vector<std::uint64_t> old = std::exchange(slots_, std::vector<std::uint64_t>(slots));
    for (std::uint64_t slot : old) {
        if (slot == 0)
            continue;
        std::size_t at = hash_of(id_at(slot)) & mask();
        while (slots_[at] != 0)
            at = (at + 1) & mask();
        slots_[at] = slot;
    }
}

} // namespace veloxa::model
