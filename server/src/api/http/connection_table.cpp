// Keeps the server answering when clients hold many connections open: every connection is listed with
// what it is doing, and past the cap the one that matters least (the longest idle, then the slowest
// reader, then the oldest event stream, then the ones that only just began to wait) is closed to make
// room for the new one. The cap stays below the process's limit on open files, so accepting never fails
// for want of a descriptor.
#include "api/http/connection_table.hpp"

#include <algorithm>
#include <utility>

namespace veloxa::api::http {

namespace {

// Never fewer than this many connections, however low the limit on open files.
constexpr std::size_t min_connection_cap = 16;
// Descriptors kept for everything but connections: at least this many, and at least a quarter of the limit.
constexpr std::uint64_t min_reserved_descriptors = 64;
// Limits above this (or none at all) count as this.
constexpr std::uint64_t max_counted_file_limit = std::uint64_t(1) << 20;

} // namespace

ConnectionTable::ConnectionTable(std::size_t max_connections, std::chrono::milliseconds idle_after)
    : max_connections_(max_connections)
    , idle_after_(idle_after)
{
}

ConnectionTable::Id ConnectionTable::add(Closer close)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    const Id id = next_id_++;
    entries_.emplace(id, Entry{std::move(close), Activity::awaiting_request, now, next_change_++});
    return id;
}

void ConnectionTable::set_activity(Id id, Activity activity)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(id);
    if (entry == entries_.end() || entry->second.activity == activity)
        return;
    entry->second.activity = activity;
    entry->second.since = now;
    entry->second.order = next_change_++;
}

int ConnectionTable::closing_rank(const Entry& entry, std::chrono::steady_clock::time_point now) const
{
    const bool settled = now - entry.since >= idle_after_;
    switch (entry.activity) {
    case Activity::awaiting_request:
        return settled ? 0 : 3;
    case Activity::writing_reply:
        return settled ? 1 : 3;
    case Activity::streaming:
        return 2;
    case Activity::handling:
        break;
    }
    return 4;
}

void ConnectionTable::remove(Id id)
{
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

ConnectionTable::Closer ConnectionTable::make_room(Id newcomer)
{
    std::lock_guard lock(mutex_);
    if (entries_.size() <= max_connections_)
        return {};
    return take_least_needed_locked(newcomer);
}

ConnectionTable::Closer ConnectionTable::take_least_needed()
{
    std::lock_guard lock(mutex_);
    return take_least_needed_locked(0);
}

ConnectionTable::Closer ConnectionTable::take_least_needed_locked(Id spared)
{
    const auto now = std::chrono::steady_clock::now();
    auto least = entries_.end();
    std::pair<int, std::uint64_t> least_rank;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.activity == Activity::handling || it->first == spared)
            continue;
        const std::pair<int, std::uint64_t> rank{closing_rank(it->second, now), it->second.order};
        if (least == entries_.end() || rank < least_rank) {
            least = it;
            least_rank = rank;
        }
    }
    if (least == entries_.end())
        return {};
    Closer close = std::move(least->second.close);
    entries_.erase(least);
    return close;
}

std::size_t ConnectionTable::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t connection_cap(std::uint64_t open_file_limit)
{
    const std::uint64_t limit = std::min(open_file_limit, max_counted_file_limit);
    const std::uint64_t reserved = std::max(min_reserved_descriptors, limit / 4);
    if (limit < reserved + min_connection_cap)
        return min_connection_cap;
    return static_cast<std::size_t>(limit - reserved);
}

} // namespace veloxa::api::http
