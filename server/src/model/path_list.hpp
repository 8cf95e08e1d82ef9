#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::model {

// The paths of one listing, held for as long as a watch keeps the listing: their characters lie together in
// one block, each path followed by a NUL for the system calls that take it, and each is found from the four
// bytes of its start. A hundred thousand paths cost two allocations instead of one each, and nothing of them
// sits among the short-lived pieces of the pass that lists them. The characters never move while the list
// lives (also when it is moved), so views of its paths stand as long as the list does.
class PathList {
public:
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        Iterator() = default;
        Iterator(const PathList* list, std::size_t index) : list_(list), index_(index) {}

        std::string_view operator*() const { return (*list_)[index_]; }
        std::string_view operator[](difference_type n) const { return (*list_)[index_ + n]; }
        Iterator& operator++() { ++index_; return *this; }
        Iterator operator++(int) { Iterator before = *this; ++index_; return before; }
        Iterator& operator--() { --index_; return *this; }
        Iterator operator--(int) { Iterator before = *this; --index_; return before; }
        Iterator& operator+=(difference_type n) { index_ += n; return *this; }
        Iterator& operator-=(difference_type n) { index_ -= n; return *this; }
        friend Iterator operator+(Iterator at, difference_type n) { return at += n; }
        friend Iterator operator+(difference_type n, Iterator at) { return at += n; }
        friend Iterator operator-(Iterator at, difference_type n) { return at -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b)
        {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

    private:
        const PathList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    PathList() = default;
    // Copies of `paths`, in their order. Throws std::length_error past 4 GiB of characters.
    explicit PathList(const std::vector<std::string>& paths);

    std::size_t size() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
    bool empty() const noexcept { return size() == 0; }
    std::string_view operator[](std::size_t n) const noexcept
    {
        return {chars_.get() + starts_[n], starts_[n + 1] - starts_[n] - 1};
    }
    // The path `n`, its NUL after it.
    const char* c_str(std::size_t n) const noexcept { return chars_.get() + starts_[n]; }

    Iterator begin() const noexcept { return {this, 0}; }
    Iterator end() const noexcept { return {this, size()}; }

    friend bool operator==(const PathList& list, const std::vector<std::string>& paths)
    {
        return std::equal(list.begin(), list.end(), paths.begin(), paths.end());
    }

private:
    std::unique_ptr<char[]> chars_;
    std::vector<std::uint32_t> starts_; // where each path begins, and after them where the last one's NUL ends
};

} // namespace veloxa::model
