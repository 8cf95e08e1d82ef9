#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace veloxa::api::http {

// What a connection is doing. At the cap, connections are closed in this order: one that has waited for a
// request longer than the table's idle time (idle on keep-alive, or sending its request slowly), then one
// whose reader has been taking its reply for longer than that, then an event stream, then the connections
// that began to wait or to be written to only just now (their request or reply is likely on its way);
// within each kind the one that has been at it longest goes first. A connection whose handler runs is
// never closed: its reply is on its way.
enum class Activity {
    awaiting_request,
    writing_reply,
    streaming,
    handling,
};

// The server's open connections and their activities, so that past the cap the one that matters least
// is closed to make room, and a request can still be answered when descriptors run short. Thread-safe.
class ConnectionTable {
public:
    using Id = std::uint64_t;
    // Ends a connection; called once, from any thread.
    using Closer = std::function<void()>;

    ConnectionTable(std::size_t max_connections, std::chrono::milliseconds idle_after);

    // Registers a connection that awaits its first request.
    Id add(Closer close);
    void set_activity(Id id, Activity activity);
    void remove(Id id);

    // When more than the cap are open, takes the connection that matters least out of the table and
    // returns its closer; otherwise, or when every connection is handling a request, an empty closer.
    // `newcomer`, the connection just added, is spared: it has not had its turn yet. Call it until it
    // returns an empty closer.
    Closer make_room(Id newcomer);
    // Takes the connection that matters least out of the table regardless of the cap (descriptors ran
    // out); an empty closer when none may be closed.
    Closer take_least_needed();

    std::size_t size() const;
    std::size_t max_connections() const { return max_connections_; }

private:
    struct Entry {
        Closer close;
        Activity activity = Activity::awaiting_request;
        std::chrono::steady_clock::time_point since; // when it took up its activity
        std::uint64_t order = 0;                     // the same, as the count of the table's changes
    };

    // Lower goes first.
    int closing_rank(const Entry& entry, std::chrono::steady_clock::time_point now) const;

    Closer take_least_needed_locked(Id spared);

    const std::size_t max_connections_;
    const std::chrono::milliseconds idle_after_;
    mutable std::mutex mutex_;
    std::unordered_map<Id, Entry> entries_;
    Id next_id_ = 1; // 0 is no connection
    std::uint64_t next_change_ = 1;
};

// The connection cap for a process whose soft limit on open files is `open_file_limit`: a quarter of it
// (at least 64) stays for the store, transcripts, discovery walks and downloads.
std::size_t connection_cap(std::uint64_t open_file_limit);

} // namespace veloxa::api::http
