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

// The wire form of one batch: "data: " and the compact {"new":[...]} text, then an empty line.
std::string batch_event_text(const state::RecordBatch& batch);

// The events of one stream client: every batch broadcast after it subscribed, one event each. A client that
// fell more than the channel's room behind goes on with the oldest batch still kept. Never waits.
class RecordEventFeed : public EventFeed {
public:
    explicit RecordEventFeed(std::shared_ptr<state::BroadcastReceiver> receiver);

    void set_waker(std::function<void()> wake) override;
    bool take(std::vector<std::string>& out, std::size_t limit) override;
    std::chrono::milliseconds keepalive_period() const override;
    std::string keepalive_event() const override;

private:
    std::shared_ptr<state::BroadcastReceiver> receiver_;
};

// GET /api/stream: server-sent events, a keep-alive at once and every 15 seconds, one event per batch.
Response handle_api_stream(const Request& request, std::shared_ptr<state::AppState> state);

} // namespace veloxa::api
