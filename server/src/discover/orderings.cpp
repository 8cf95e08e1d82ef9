// The orders of the lists that discovery builds: candidate groups, search candidates, content-scan groups
// and matched files. Every order is a stable sort over keys read once, up front, so that a comparator never
// touches the file system or re-reads a JSON member, and a time that changes meanwhile cannot upset it.
#include "discover/orderings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>

namespace veloxa::discover {

namespace {

// Rearranges `items` into the order of `order` (a permutation of its indices).
template <typename T>
void apply_order(std::vector<T>& items, const std::vector<std::size_t>& order)
{
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (std::size_t index : order)
        sorted.push_back(std::move(items[index]));
    items = std::move(sorted);
}

// Stable order of `items` by the keys in `keys` (one per item), with `before(a, b)` on keys.
template <typename T, typename Key, typename Before>
void sort_by_keys(std::vector<T>& items, const std::vector<Key>& keys, Before before)
{
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return before(keys[a], keys[b]); });
    apply_order(items, order);
}

void sort_by_member_desc(std::vector<nlohmann::json>& sources, const char* member)
{
    std::vector<std::optional<std::uint64_t>> keys;
    keys.reserve(sources.size());
    for (const auto& source : sources)
        keys.push_back(unsigned_member(source, member));
    sort_by_keys(sources, keys, [](const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
        if (a && b)
            return *a > *b;
        return a.has_value() && !b.has_value();
    });
}

} // namespace

std::optional<FileTime> file_mtime(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000)
        return std::nullopt;
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, const char* member)
{
    if (!value.is_object())
        return std::nullopt;
    auto it = value.find(member);
    if (it == value.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto signed_value = it->get<std::int64_t>();
        if (signed_value >= 0)
            return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

void sort_candidates_desc(std::vector<CandidateGroup>& groups)
{
    std::stable_sort(groups.begin(), groups.end(),
                     [](const CandidateGroup& a, const CandidateGroup& b) { return a.lines > b.lines; });
}

void sort_sources_by_parsed_lines_desc(std::vector<nlohmann::json>& sources)
{
    sort_by_member_desc(sources, "parsed_lines");
}

void sort_sources_by_lines_desc(std::vector<nlohmann::json>& sources)
{
    sort_by_member_desc(sources, "lines");
}

void sort_paths_by_mtime(std::vector<std::string>& paths)
{
    std::vector<std::optional<FileTime>> keys;
    keys.reserve(paths.size());
    for (const auto& path : paths)
        keys.push_back(file_mtime(path));
    sort_by_keys(paths, keys, [](const std::optional<FileTime>& a, const std::optional<FileTime>& b) {
        if (!a)
            return b.has_value();
        return b && *a < *b;
    });
}

} // namespace veloxa::discover
