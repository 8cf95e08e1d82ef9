#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::api {

// One header line; names compare without regard to ASCII case.
struct Header {
    std::string name;
    std::string value;
};

// A request as the handlers see it. The HTTP layer fills everything but `json_body`, which the router sets
// for routes that take a JSON body.
struct Request {
    std::string method; // "GET", "POST", ...
    std::string target; // as sent: path and query
    std::string path;   // the target up to "?"
    std::string query;  // after "?", still percent-encoded; empty when there is none
    std::vector<Header> headers;
    std::string body;
    nlohmann::json json_body;

    // The value of the first header called `name`, if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

// One event's complete wire octets, shared by every stream that sends it.
using EventText = std::shared_ptr<const std::string>;

// Source of a streamed event reply (server-sent events). The session that writes the reply owns it: it
// calls `set_waker` once, then `take` whenever it was woken, after each write and at each keep-alive.
class EventFeed {
public:
    virtual ~EventFeed() = default;

    // `wake` may be called from any thread, any number of times, to say that `take` may have new events or
    // that the feed has ended.
    virtual void set_waker(std::function<void()> wake) = 0;

    // Appends at most `limit` ready events to `out`. Returns false when the feed has ended and nothing more
    // will come.
    virtual bool take(std::vector<EventText>& out, std::size_t limit) = 0;

    // Whether the feed has ended, without taking anything: the session then also ends a write that its
    // client does not read.
    virtual bool has_ended() const { return false; }

    // Written at once and then every period, with no tick skipped; a zero period writes none.
    virtual std::chrono::milliseconds keepalive_period() const { return std::chrono::milliseconds(0); }
    virtual std::string keepalive_event() const { return {}; }
};

// A reply body too large to hold whole (the dashboard's records): the HTTP layer writes it piece by piece
// into one buffer, sending each piece before it writes the next. Its length is known before the first piece,
// so the client sees the same framing as for a body held whole.
class BodyPieces {
public:
    virtual ~BodyPieces() = default;

    // Every piece's bytes together.
    virtual std::size_t size() const = 0;
    virtual std::size_t count() const = 0;
    // Replaces the content of `out` by piece `k` (below `count()`); any piece may be written again.
    virtual void write(std::size_t k, std::string& out) = 0;
};

// A reply as the handlers build it. Headers are written in their order; the HTTP layer adds the length.
// With `events` set the reply is a stream: status and headers first, then the feed's events as they come.
struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // Written after `body`, on the wire its continuation.
    std::shared_ptr<BodyPieces> pieces;
    std::shared_ptr<EventFeed> events;
};

} // namespace veloxa::api
