#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace veloxa::model {

// An immutable text with one copy per distinct value: the million records of a year name a few thousand
// sessions, a handful of models and projects, and each record holds only a pointer to the one copy.
// Equal texts are always the same copy, so comparing two SharedTexts for equality compares pointers.
// Copies share by a reference count; the text is freed with its last holder. Every operation is safe from
// any thread. The empty text holds nothing.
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
        : entry_(other.entry_)
    {
        other.entry_ = nullptr;
    }
    SharedText& operator=(const SharedText& other) noexcept;
    SharedText& operator=(SharedText&& other) noexcept;
    ~SharedText() { release(); }

    std::string_view view() const noexcept;
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    const char* data() const noexcept { return view().data(); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return entry_ == nullptr; }

    // Identifies the one copy of this text (null for the empty text): equal texts give equal keys.
    const void* identity() const noexcept { return entry_; }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.entry_ == b.entry_; }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept
    {
        return a.entry_ == b.entry_ ? std::strong_ordering::equal : a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept
    {
        return a.view() <=> b;
    }

    friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

    // How many distinct non-empty texts are held at this moment, over the whole process.
    static std::size_t distinct_count();

private:
    struct Entry;
    void release() noexcept;

    Entry* entry_ = nullptr;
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

} // namespace veloxa::model
