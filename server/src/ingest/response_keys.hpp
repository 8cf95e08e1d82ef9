#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::ingest {

// A Claude Code response's key (`message.id`, then a NUL and `requestId` when there is one) in a packed form
// that keeps every byte of it. Each part between NULs is written as its known leading text ("msg_01",
// "req_011C", ...) by number, the length of its rest unless it is the usual one after that text (22 after
// "msg_01", 20 after "req_011C"), then the rest four bits a character when it is lowercase hexadecimal, six
// bits when it is made of letters, digits, '-' and '_', and as it stands otherwise. The usual keys take less
// than two thirds of their bytes. One text has one packed form, so two keys are equal exactly when their
// packed forms are, and no packed key begins another. The packed keys of one shape (the same leading texts,
// forms and lengths, as the ids of one kind have) sort as their texts do.
void append_packed_key(std::string& packed, std::string_view key);

// The packed key that begins at `at`, as `append_packed_key` wrote it.
std::string_view packed_key_at(const char* at);

// The key text of `packed`, written into `key`.
void unpack_key(std::string_view packed, std::string& key);

// The key text of `packed`, appended to `text`.
void append_unpacked_key(std::string_view packed, std::string& text);

// Whether two packed keys have the same message id (their first parts, whatever follows), and a fingerprint
// of a packed key's message id alone, as `ResponseIndex::fingerprint_of` is of a whole key.
bool same_message(std::string_view packed, std::string_view other);
std::uint32_t message_fingerprint_of(std::string_view packed);

// A packed key, by where it begins (its end follows from its bytes), and a number that goes with it.
struct PackedKeyAndNumber {
    const char* packed_key = nullptr;
    std::int64_t number = 0;
};

// Sorts `entries` by the bytes of their packed keys, which must differ. The sort reads each key's bytes in
// place, a byte at a time across all keys before the next, rather than comparing keys two at a time.
void sort_by_packed_key(std::span<PackedKeyAndNumber> entries);

// The Claude Code responses among a pass's records, in record order, each with its key packed. A first pass
// over gigabytes holds hundreds of thousands, so a response costs little beyond its key: the list keeps each
// as its packed key and how many records lie between it and the response before, one after the other in
// blocks that never move, and where every eighth one lies with its record. A response is found by walking
// from the eighth before it; the keys of the last one added, and of all in order, are at hand.
class ResponseList {
public:
    ResponseList() = default;
    ResponseList(ResponseList&&) noexcept = default;
    ResponseList& operator=(ResponseList&&) noexcept = default;

    void reserve(std::size_t count) { groups_.reserve((count + group_size - 1) / group_size); }

    // Lists `records[record]` (after every record listed, below 2^32) with the packed key `packed`.
    void add(std::size_t record, std::string_view packed);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t record(std::size_t response) const { return find(response).record; }
    std::string_view packed_key(std::size_t response) const;

    // The key text of `response`, written into `text`.
    std::string_view key(std::size_t response, std::string& text) const;

    // Calls `visit(response, record, packed key)` for every response, in order.
    void for_each(const std::function<void(std::size_t, std::size_t, std::string_view)>& visit) const;

    // Where a response's packed key lies in the list, in 32 bits (always below 2^32 - 1): a caller that keeps
    // one for each of many responses finds each key from it at once, with no walk from the eighth before it.
    using KeyPlace = std::uint32_t;
    // Calls `visit(record, key place)` for the responses from `first` to before `end`, in order.
    void for_each_key_place(std::size_t first, std::size_t end,
                            const std::function<void(std::size_t, KeyPlace)>& visit) const;
    std::string_view packed_key_at_place(KeyPlace place) const
    {
        return packed_key_at(blocks_[place >> offset_bits].get() + (place & (block_bytes - 1)));
    }

    // The same records with the same keys.
    bool operator==(const ResponseList& other) const;

private:
    static constexpr std::size_t group_size = 8;
    static constexpr unsigned offset_bits = 18;
    static constexpr std::size_t block_bytes = std::size_t{1} << offset_bits;

    // Where a response lies, and its record.
    struct Place {
        std::size_t block = 0;
        const char* at = nullptr;
        std::size_t record = 0;
    };
    // Where each eighth response lies: its block and offset, as `offset_bits` below the block's number.
    struct GroupStart {
        std::uint32_t place = 0;
        std::uint32_t record = 0;
    };

    Place find(std::size_t response) const;
    // The response after the one at `place`.
    Place next(const Place& place) const;
    char* room_for(std::size_t bytes);

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<GroupStart> groups_;
    std::size_t used_ = block_bytes; // bytes taken in the last block
    std::size_t size_ = 0;
    std::size_t last_record_ = 0;
    const char* last_ = nullptr; // the last response added
};

// The responses of one pass by key: positions in the pass's `ResponseList`, where the keys are kept, so no key
// is held twice. An open-addressing table of four bytes a slot, at most three quarters full: a slot holds one
// past a position in its low bits (as many as the table's size needs) and the high bits of the response's
// 32-bit fingerprint above them. A fingerprint only finds candidates; a candidate is the response only when
// its packed key is equal (or, with another `Same`, when that says so: an index by message id, whose
// responses need not differ, finds the first of those that it holds).
class ResponseIndex {
public:
    using Fingerprint = std::uint32_t (*)(std::string_view packed);
    using Same = bool (*)(std::string_view packed, std::string_view other);

    static std::uint32_t fingerprint_of(std::string_view packed);

    explicit ResponseIndex(const ResponseList& responses, Fingerprint fingerprint = &fingerprint_of,
                           Same same = nullptr)
        : responses_(responses), fingerprint_(fingerprint), same_(same)
    {
    }

    // Room for `count` responses without growing (each growth reads every key held again).
    void reserve(std::size_t count);
    // How many responses the index holds before it grows.
    std::size_t room() const { return slots_.size() / 4 * 3; }

    // The position of the response with the packed key `packed`, if the index holds one.
    std::optional<std::size_t> find(std::string_view packed) const { return find(packed, fingerprint_(packed)); }
    // The same, with the fingerprint of `packed` taken beforehand (by the index's fingerprint function).
    std::optional<std::size_t> find(std::string_view packed, std::uint32_t fingerprint) const;

    // Asks the processor for the slot where a search for `fingerprint` begins, ahead of the search.
    void prefetch(std::uint32_t fingerprint) const
    {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[fingerprint & mask()]);
    }

    // Adds the next response of the list, `responses[n]` when the index holds the first n (below 2^31), whose
    // key the index does not hold yet (with `Same`: whatever it holds).
    void add_next() { add_next(fingerprint_(responses_.packed_key(count_))); }
    // The same, with the fingerprint of its key taken beforehand.
    void add_next(std::uint32_t fingerprint);

private:
    std::uint32_t mask() const { return static_cast<std::uint32_t>(slots_.size() - 1); }
    void place(std::uint32_t fingerprint, std::size_t position);
    // Takes `size` slots, a power of two, and places every response held again.
    void grow(std::size_t size);

    const ResponseList& responses_;
    Fingerprint fingerprint_;
    Same same_;
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
};

} // namespace veloxa::ingest
