// The event-stream session: once a route answers with a feed, the connection carries that feed's events as
// chunks of one reply, each event written from the text it shares with the other streams, with the feed's
// keep-alive event on its period. The feed wakes the session when it has events; the session ends when the
// client leaves or the feed ends (its client fell too far behind).
#include "api/http/event_stream_session.hpp"

#include <memory>
#include <vector>

namespace veloxa::api::http {

namespace {

// Events taken from a feed for one write.
constexpr std::size_t events_per_write = 16;

// What the feed's waker reaches of an event-stream session, touched only on the session's own executor. The
// feed wakes the session by cancelling the wait on `timer`; a wake that comes while a write runs is caught
// by the `take` that follows the write. When the feed has ended (its client fell too far behind), a write
// that the client does not read is ended as well, so a stalled client holds nothing for long.
struct StreamWaker {
    net::steady_timer timer;
    beast::tcp_stream* stream; // null once the session is over
    std::weak_ptr<EventFeed> feed;

    void wake()
    {
        timer.cancel();
        auto ended = feed.lock();
        if (stream && ended && ended->has_ended())
            stream->cancel();
    }
};

} // namespace

net::awaitable<void> event_stream_session(beast::tcp_stream& stream, Response response, unsigned version,
                                          std::chrono::seconds last_chunk_timeout)
{
    std::shared_ptr<EventFeed> feed = std::move(response.events);

    bhttp::response<bhttp::empty_body> head;
    head.version(version);
    head.result(response.status);
    for (const auto& header : response.headers)
        head.insert(header.name, header.value);
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    stream.expires_never();
    if (auto [error, bytes] = co_await bhttp::async_write_header(stream, serializer, tuple_awaitable); error)
        co_return;

    auto executor = co_await net::this_coro::executor;
    auto waker = std::make_shared<StreamWaker>(StreamWaker{net::steady_timer(executor), &stream, feed});
    struct Leave {
        StreamWaker& waker;
        ~Leave() { waker.stream = nullptr; }
    } leave{*waker};
    feed->set_waker([weak = std::weak_ptr<StreamWaker>(waker), executor]() {
        net::post(executor, [weak]() {
            if (auto live = weak.lock())
                live->wake();
        });
    });

    const auto period = feed->keepalive_period();
    const EventText keepalive = std::make_shared<const std::string>(feed->keepalive_event());
    auto next_tick = std::chrono::steady_clock::now();
    std::vector<EventText> events;
    std::vector<net::const_buffer> buffers;
    for (;;) {
        events.clear();
        if (period.count() > 0) {
            for (auto now = std::chrono::steady_clock::now(); next_tick <= now; next_tick += period)
                events.push_back(keepalive);
        }
        bool open = feed->take(events, events_per_write);
        if (!events.empty()) {
            // One chunk of every ready event, each written from the text it shares with the other streams.
            buffers.clear();
            for (const auto& event : events)
                buffers.push_back(net::buffer(*event));
            auto [error, bytes] = co_await net::async_write(stream, bhttp::make_chunk(buffers), tuple_awaitable);
            if (error)
                co_return;
            continue;
        }
        if (!open) {
            stream.expires_after(last_chunk_timeout);
            co_await net::async_write(stream, bhttp::make_chunk_last(), tuple_awaitable);
            co_return;
        }
        if (period.count() > 0)
            waker->timer.expires_at(next_tick);
        else
            waker->timer.expires_at(std::chrono::steady_clock::time_point::max());
        co_await waker->timer.async_wait(tuple_awaitable);
    }
}

} // namespace veloxa::api::http
