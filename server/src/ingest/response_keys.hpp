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
// is held twice. An open-addressing table of four bytes a slot, at most three quarters full: a slot holds one
// past a position in its low bits (as many as the table's size needs) and the high bits of the response's
// 32-bit fingerprint above them. A fingerprint only finds candidates; a candidate is the response only when
// its packed key is equal.
class ResponseIndex {
public:
    using Fingerprint = std::uint32_t (*)(std::string_view packed);

    static std::uint32_t fingerprint_of(std::string_view packed);

    explicit ResponseIndex(const ResponseList& responses, Fingerprint fingerprint = &fingerprint_of)
        : responses_(responses), fingerprint_(fingerprint)
    {
    }

    // The position of the response with the packed key `packed`, if the index holds one.
    std::optional<std::size_t> find(std::string_view packed) const;

    // Adds the next response of the list, `responses[n]` when the index holds the first n (below 2^31), whose
    // key the index does not hold yet.
    void add_next();

private:
    std::uint32_t mask() const { return static_cast<std::uint32_t>(slots_.size() - 1); }
    void place(std::uint32_t fingerprint, std::size_t position);
    void grow();

    const ResponseList& responses_;
    Fingerprint fingerprint_;
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
};

} // namespace veloxa::ingest
