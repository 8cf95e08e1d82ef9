#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::model {

// An immutable text with one copy per distinct value: the million records of a year name a few thousand
// sessions, a handful of models and projects, and each record holds only the 32-bit number of the one copy
// in a process-wide table. Equal texts are always the same copy, so comparing two SharedTexts for equality
// compares numbers. Copies share by a reference count; the text is freed with its last holder and its
// number may later be given to another text. Every operation is safe from any thread. The empty text is
// number 0 and holds nothing.
//
// At most `most_distinct` non-empty texts exist at once; making one more throws std::length_error (as
// running out of memory throws std::bad_alloc), it never hands out a number that is in use.
class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::string_view text);
    SharedText(const std::string& text)
        : SharedText(std::string_view(text))
    {
    }
    SharedText(const char* text)
        : SharedText(std::string_view(text))
    {
    }

    SharedText(const SharedText& other) noexcept;
    SharedText(SharedText&& other) noexcept
        : number_(other.number_)
    {
        other.number_ = 0;
    }
    SharedText& operator=(const SharedText& other) noexcept;
    SharedText& operator=(SharedText&& other) noexcept
    {
        if (this != &other) {
            if (number_ != 0)
                drop(number_);
            number_ = std::exchange(other.number_, 0);
        }
        return *this;
    }
    ~SharedText()
    {
        if (number_ != 0)
            drop(number_);
    }

    std::string_view view() const noexcept;
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    const char* data() const noexcept { return view().data(); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return number_ == 0; }

    // Identifies the one copy of this text (0 for the empty text): equal texts give equal keys, and a key
    // names no other text while this one is held.
    std::uint32_t identity() const noexcept { return number_; }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.number_ == b.number_; }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept
    {
        return a.number_ == b.number_ ? std::strong_ordering::equal : a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept
    {
        return a.view() <=> b;
    }

    friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

    // How many distinct non-empty texts are held at this moment, over the whole process.
    static std::size_t distinct_count();
    // How many distinct non-empty texts can be held at once: every number but 0.
    static constexpr std::uint32_t most_distinct = std::numeric_limits<std::uint32_t>::max();

private:
    friend class TextCache;
    // Drops one holder of the text numbered `number` (not 0); the last one frees it.
    static void drop(std::uint32_t number) noexcept;

    std::uint32_t number_ = 0;
};

// A small cache in front of the shared table, for one thread that makes many texts in a row (loading the
// store, a parser's lines): a text met recently is found again without the table's lock. It keeps the texts
// it holds alive, so keep it for one such run only.
class RecentTexts {
public:
    // The cached text equal to `text`, or null.
    const SharedText* find(std::string_view text) const noexcept
    {
        const SharedText& slot = slots_[slot_of(text)];
        return !text.empty() && slot == text ? &slot : nullptr;
    }
    // `text` as a shared text, cached for the next time.
    const SharedText& add(std::string_view text) { return slots_[slot_of(text)] = SharedText(text); }
    SharedText get(std::string_view text)
    {
        if (const SharedText* known = find(text))
            return *known;
        return add(text);
    }

private:
    static constexpr std::size_t slot_count = 256;
    static std::size_t slot_of(std::string_view text) noexcept;

    std::array<SharedText, slot_count> slots_;
};

// Every text that one thread meets in a long run of records (its piece of the store's load), each found
// again without the shared table's lock and without a write to the shared copy: the copies it hands out are
// counted against holds it takes in bulk, so threads loading the store at once do not fight over the counts
// of the few texts they all share. What it holds is given back when it is destroyed; keep it for one such
// run only.
class TextCache {
public:
    TextCache() = default;
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    ~TextCache();

    // A copy of the cached text equal to `text`, or nothing when it was not added (the empty text is never
    // cached: it costs nothing to make).
    std::optional<SharedText> find(std::string_view text);
    // `text` as a shared text, cached for the next time.
    SharedText add(std::string_view text);

private:
    // One cached text, in one cache line: a short text is compared with the slot's own copy of its bytes, so
    // that a hit reads nothing else. An empty text marks a free slot.
    static constexpr std::size_t inline_bytes = 40;
    struct Slot {
        std::size_t hash = 0;
        SharedText text;
        std::uint32_t spare_holds = 0; // taken on the shared copy, not yet handed out
        std::uint32_t size = 0;
        std::array<char, inline_bytes> bytes{};

        bool holds(std::size_t text_hash, std::string_view other) const noexcept;
    };
    SharedText hand_out(Slot& slot);
    void grow();

    // Open addressing with linear probing over a power-of-two number of slots, at most three quarters used.
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

} // namespace veloxa::model
