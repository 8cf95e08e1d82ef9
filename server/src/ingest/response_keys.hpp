#pragma once

#include "model/text_arena.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::ingest {

// A Claude Code response's key (`message.id`, then a NUL and `requestId` when there is one) in a packed form
// that keeps every byte of it. Each part between NULs is written as its known leading text ("msg_01",
// "req_011C", ...) by number, then the rest four bits a character when it is lowercase hexadecimal, six bits
// when it is made of letters, digits, '-' and '_', and as it stands otherwise. The usual keys take less than
// half their bytes. One text has one packed form, so two keys are equal exactly when their packed forms are.
void append_packed_key(std::string& packed, std::string_view key);

// The packed key that begins at `at`, as `append_packed_key` wrote it.
std::string_view packed_key_at(const char* at);

// The key text of `packed`, written into `key`.
void unpack_key(std::string_view packed, std::string& key);

// A Claude Code response among a pass's records.
struct ResponseKey {
    std::uint32_t record = 0;              // its position in the pass's records
    model::TextArena::Position packed = 0; // where its packed key lies

    bool operator==(const ResponseKey&) const = default;
};

// The Claude Code responses among a pass's records, in record order, each with its key packed.
class ResponseList {
public:
    void reserve(std::size_t count) { responses_.reserve(count); }

    // Lists `records[record]` with the packed key `packed`.
    void add(std::size_t record, std::string_view packed);

    std::size_t size() const { return responses_.size(); }
    bool empty() const { return responses_.empty(); }
    std::size_t record(std::size_t response) const { return responses_[response].record; }
    std::string_view packed_key(std::size_t response) const { return packed_key_at(keys_.at(responses_[response].packed)); }

    // The key text of `response`, written into `text`.
    std::string_view key(std::size_t response, std::string& text) const;

    // The same records with the same keys.
    bool operator==(const ResponseList& other) const;

private:
    std::vector<ResponseKey> responses_;
    model::TextArena keys_;
};

// The responses of one pass by key: positions in the pass's `ResponseList`, where the keys are kept, so no key
// is held twice. An open-addressing table of 32-bit fingerprints and positions, at most three quarters full:
// a fingerprint only finds candidates, and a candidate is the response only when its packed key is equal.
class ResponseIndex {
public:
    using Fingerprint = std::uint32_t (*)(std::string_view packed);

    static std::uint32_t fingerprint_of(std::string_view packed);

    explicit ResponseIndex(const ResponseList& responses, Fingerprint fingerprint = &fingerprint_of)
        : responses_(responses), fingerprint_(fingerprint)
    {
    }

    // The position of the response with the packed key `packed`, if the pass has one.
    std::optional<std::size_t> find(std::string_view packed) const;

    // Adds `responses[position]` (below 2^32 - 1), whose key the index does not hold yet.
    void add(std::size_t position);

private:
    struct Slot {
        std::uint32_t fingerprint = 0;
        std::uint32_t position = 0; // one past the position in `responses`; 0 for an empty slot
    };

    std::size_t mask() const { return slots_.size() - 1; }
    void place(Slot slot);
    void grow();

    const ResponseList& responses_;
    Fingerprint fingerprint_;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

} // namespace veloxa::ingest
