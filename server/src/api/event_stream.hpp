#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/http_types.hpp"
#include "state/record_broadcast.hpp"

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

inline constexpr std::chrono::milliseconds keepalive_period{15'000};
inline constexpr std::string_view keepalive_event_text = ": keepalive\n\n";

// The wire form of one change: "data: ", the compact JSON text of an object, then an empty line. Its `new`
// member always holds the added records (maybe none); `replaced` (the records that left the list for their
// grown form), `dropped_before` (records older than this left the list) and `reload` (fetch the whole list
// again) appear only when the change has them.
std::string change_event_text(const state::RecordChange& change);

// The events of one stream client: every change broadcast after it subscribed, one event each, each text
// written once and shared with every other client. A client that falls further behind than the channel
// holds is dropped: its feed ends, and the client reconnects and fetches the list again. Never waits.
class RecordEventFeed : public EventFeed {
public:
    explicit RecordEventFeed(std::shared_ptr<state::BroadcastReceiver> receiver);

    void set_waker(std::function<void()> wake) override;
    bool take(std::vector<EventText>& out, std::size_t limit) override;
    bool has_ended() const override;
    std::chrono::milliseconds keepalive_period() const override;
    std::string keepalive_event() const override;

private:
    std::shared_ptr<state::BroadcastReceiver> receiver_;
};

// GET /api/stream: server-sent events, a keep-alive at once and every 15 seconds, one event per change.
Response handle_api_stream(const Request& request, std::shared_ptr<state::AppState> state);

} // namespace veloxa::api
