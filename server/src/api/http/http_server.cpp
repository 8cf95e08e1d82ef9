// The Beast side of the HTTP layer, in three pieces: the listener (accepts on 127.0.0.1), the HTTP session
// (reads requests one after another on a keep-alive connection and writes the router's replies) and the
// event-stream session (writes a feed's events as chunks until the feed ends or the client leaves).
// Handlers never see Beast: the session converts to and from the plain Request and Response. Every
// connection is listed in a connection table, so that past the cap (below the limit on open files) the
// longest idle or slowest client is closed and new requests are still answered.
#include "api/http/http_server.hpp"

#include "api/http/connection_table.hpp"
#include "api/http/net.hpp"
#include "api/reply.hpp"
#include "model/ascii.hpp"
#include "model/log.hpp"

#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <limits>
#include <vector>

namespace veloxa::api::http {

namespace {

// A request's body must arrive within this time once its head is in.
constexpr auto body_timeout = std::chrono::seconds(60);
// A reply must be written within this time (event streams excepted: a reader may pause).
constexpr auto write_timeout = std::chrono::seconds(60);
constexpr std::uint32_t max_header_bytes = 16 * 1024;
// Events taken from a feed for one write.
constexpr std::size_t events_per_write = 16;
// Pause after a failed accept before the next one; shorter when a connection was closed to free a descriptor.
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);
constexpr auto accept_retry_after_closing = std::chrono::milliseconds(5);

constexpr std::size_t mebibyte = 1024 * 1024;
static_assert(max_body_bytes % mebibyte == 0, "the refusal names the limit in whole MiB");

// The refusal of a body over the limit: "request body larger than 2 MiB".
std::string too_large_text()
{
    return "request body larger than " + std::to_string(max_body_bytes / mebibyte) + " MiB";
}

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// HTTP/1.1 as Beast numbers it: the version of the replies to requests that could not be read.
constexpr unsigned http_1_1 = 11;

enum class AfterReply { keep_open, close };
enum class ReplyBody { sent, omitted }; // omitted: the reply to a HEAD request

// How a reply answers its request: in the request's version, with the connection kept open after it or
// not, and with its body or (HEAD) without it.
struct Framing {
    unsigned version = http_1_1;
    AfterReply after = AfterReply::close;
    ReplyBody body = ReplyBody::sent;
};

// The framing of the reply to a request that could not be read, and so ends its connection.
constexpr Framing unread_request_framing{};

// The framing of a reply to `message`, or of a refusal, which ends the connection whatever it asked for.
Framing framing_of(const bhttp::request<bhttp::string_body>& message, AfterReply after)
{
    // A HEAD request gets the head of whatever reply it earns, refusals and errors included.
    const ReplyBody body = message.method() == bhttp::verb::head ? ReplyBody::omitted : ReplyBody::sent;
    return {message.version(), after, body};
}

Request to_request(const bhttp::request<bhttp::string_body>& message)
{
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
    for (const auto& field : message)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return request;
}

// The status line and headers of a reply, whatever carries its body.
template <typename Body>
void set_head(bhttp::response<Body>& message, const Response& response, const Framing& framing)
{
    message.version(framing.version);
    message.result(response.status);
    for (const auto& header : response.headers)
        message.insert(header.name, header.value);
    message.keep_alive(framing.after == AfterReply::keep_open);
}

Response call_handler(const std::function<Response()>& work)
{
    try {
        return work();
    } catch (const std::exception& error) {
        model::log_line("request failed: " + model::escape_for_log(error.what()));
    } catch (...) {
        model::log_line("request failed");
    }
    return text_response(500, "internal error");
}

// Runs `work` through the blocking pool and resumes on the session's own executor with its reply.
net::awaitable<Response> run_on_pool(const state::BlockingExecutor& blocking, std::function<Response()> work)
{
    auto initiate = [&blocking](auto handler, std::function<Response()> job) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        blocking([shared, job = std::move(job)]() {
            Response reply = call_handler(job);
            auto executor = net::get_associated_executor(*shared);
            net::post(executor, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
        });
    };
    co_return co_await net::async_initiate<decltype(net::use_awaitable), void(Response)>(
        initiate, net::use_awaitable, std::move(work));
}

// ---- event-stream session ----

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

net::awaitable<void> event_stream_session(beast::tcp_stream& stream, Response response, unsigned version)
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
            stream.expires_after(write_timeout);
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

// ---- HTTP session ----

// A body in pieces: the head with the whole length and `body`, then each piece, written into the one buffer
// that they all reuse and sent before the next is written. Writing a piece takes a fraction of a millisecond,
// and the socket's buffer keeps the client reading meanwhile.
net::awaitable<bool> write_pieces(beast::tcp_stream& stream, Response& response, const Framing& framing)
{
    const std::shared_ptr<BodyPieces> pieces = std::move(response.pieces);
    const std::size_t length = response.body.size() + pieces->size();
    bhttp::response<bhttp::empty_body> message;
    set_head(message, response, framing);
    message.content_length(length);
    bhttp::response_serializer<bhttp::empty_body> serializer(message);
    if (auto [error, bytes] = co_await bhttp::async_write_header(stream, serializer, tuple_awaitable); error)
        co_return false;

    std::string piece = std::move(response.body);
    std::size_t written = 0;
    for (std::size_t next = 0;; ++next) {
        written += piece.size();
        if (written > length)
            break;
        if (!piece.empty()) {
            if (auto [error, bytes] = co_await net::async_write(stream, net::buffer(piece), tuple_awaitable); error)
                co_return false;
        }
        if (next == pieces->count())
            break;
        try {
            pieces->write(next, piece);
        } catch (const std::exception& error) {
            model::log_line("reply body not written: " + model::escape_for_log(error.what()));
            co_return false;
        }
    }
    if (written == length)
        co_return true;
    // The framing would be wrong: end the connection rather than let the client read a broken body.
    model::log_line("reply body not of its declared length " + std::to_string(length));
    co_return false;
}

// One accepted connection. The session owns it; the connection table may close it from another thread,
// always on the connection's own strand.
struct Connection {
    explicit Connection(tcp::socket socket)
        : stream(std::move(socket))
    {
    }
    beast::tcp_stream stream;
};

ConnectionTable::Closer closer_of(const std::shared_ptr<Connection>& connection)
{
    return [weak = std::weak_ptr<Connection>(connection)]() {
        if (auto open = weak.lock())
            net::post(open->stream.get_executor(), [open]() { open->stream.close(); });
    };
}

// Keeps the table's entry of one connection current, and removes it when the session ends.
class TableEntry {
public:
    TableEntry(std::shared_ptr<ConnectionTable> table, ConnectionTable::Id id)
        : table_(std::move(table))
        , id_(id)
    {
    }
    ~TableEntry() { table_->remove(id_); }
    TableEntry(const TableEntry&) = delete;
    TableEntry& operator=(const TableEntry&) = delete;

    void set(Activity activity) { table_->set_activity(id_, activity); }

private:
    std::shared_ptr<ConnectionTable> table_;
    ConnectionTable::Id id_;
};

// Writes `response` as `framing` says, whatever carries its body: a text, pieces or an event stream. This is
// where HEAD is applied: its reply is the head alone, with the length the body would have, and never a
// stream. The reply's activity goes into `entry` when one is given. Whether the connection can take another
// request.
net::awaitable<bool> write_reply(beast::tcp_stream& stream, Response response, const Framing& framing,
                                 TableEntry* entry = nullptr)
{
    if (framing.body == ReplyBody::omitted) {
        response.events.reset(); // no stream: its subscription ends before the head is written
        if (entry)
            entry->set(Activity::writing_reply);
        stream.expires_after(write_timeout);
        bhttp::response<bhttp::string_body> message;
        set_head(message, response, framing);
        message.content_length(response.body.size() + (response.pieces ? response.pieces->size() : 0));
        auto [error, bytes] = co_await bhttp::async_write(stream, message, tuple_awaitable);
        co_return !error && framing.after == AfterReply::keep_open;
    }
    if (response.events) {
        if (entry)
            entry->set(Activity::streaming);
        co_await event_stream_session(stream, std::move(response), framing.version);
        co_return false;
    }
    if (entry)
        entry->set(Activity::writing_reply);
    stream.expires_after(write_timeout);
    if (response.pieces)
        co_return co_await write_pieces(stream, response, framing) && framing.after == AfterReply::keep_open;
    bhttp::response<bhttp::string_body> message;
    set_head(message, response, framing);
    message.body() = std::move(response.body);
    message.prepare_payload();
    auto [error, bytes] = co_await bhttp::async_write(stream, message, tuple_awaitable);
    co_return !error && framing.after == AfterReply::keep_open;
}

net::awaitable<void> http_session(std::shared_ptr<Connection> connection, TableEntry& entry,
                                  std::shared_ptr<const Router> router, state::BlockingExecutor blocking,
                                  ConnectionLimits limits)
{
    beast::tcp_stream& stream = connection->stream;
    beast::flat_buffer buffer;
    for (;;) {
        // A new parser for every request, so the limits apply to each.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(max_header_bytes);
        parser.body_limit(max_body_bytes);
        entry.set(Activity::awaiting_request);
        stream.expires_after(limits.header_timeout);
        auto [read_error, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
        if (read_error == bhttp::error::body_limit) {
            // The declared length alone is over the limit.
            co_await write_reply(stream, text_response(413, too_large_text()), unread_request_framing);
            break;
        }
        if (read_error) {
            if (read_error != bhttp::error::end_of_stream && read_error != beast::error::timeout &&
                read_error != net::error::eof && read_error != net::error::connection_reset &&
                read_error != net::error::operation_aborted)
                co_await write_reply(stream, text_response(400, "bad request"), unread_request_framing);
            break;
        }

        auto& message = parser.get();
        const Framing closing = framing_of(message, AfterReply::close);
        const Framing framing = framing_of(message, message.keep_alive() ? AfterReply::keep_open : AfterReply::close);
        Request request = to_request(message);

        // Refuse foreign hosts and origins before reading (or inviting) a body.
        if (auto refused = router->refusal(request)) {
            co_await write_reply(stream, std::move(*refused), closing);
            break;
        }
        if (!parser.is_done()) {
            auto expect = request.header("expect");
            if (expect && model::equals_ignoring_ascii_case(*expect, "100-continue") && framing.version >= http_1_1) {
                bhttp::response<bhttp::empty_body> go_on(bhttp::status::continue_, framing.version);
                if (auto [error, bytes] = co_await bhttp::async_write(stream, go_on, tuple_awaitable); error)
                    break;
            }
            stream.expires_after(body_timeout);
            auto [body_error, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
            if (body_error == bhttp::error::body_limit) {
                co_await write_reply(stream, text_response(413, too_large_text()), closing);
                break;
            }
            if (body_error) {
                if (body_error != beast::error::timeout && body_error != net::error::eof &&
                    body_error != bhttp::error::partial_message)
                    co_await write_reply(stream, text_response(400, "bad request"), closing);
                break;
            }
        }
        request.body = std::move(parser.get().body());

        entry.set(Activity::handling);
        Dispatch dispatch = router->dispatch(std::move(request));
        Response response;
        if (dispatch.reply)
            response = std::move(*dispatch.reply);
        else if (dispatch.run_on == RunOn::blocking_pool && blocking)
            response = co_await run_on_pool(blocking, std::move(dispatch.work));
        else
            response = call_handler(dispatch.work);

        if (!co_await write_reply(stream, std::move(response), framing, &entry))
            break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, std::shared_ptr<ConnectionTable> table,
                                      ConnectionTable::Id id, std::shared_ptr<const Router> router,
                                      state::BlockingExecutor blocking, ConnectionLimits limits)
{
    TableEntry entry(std::move(table), id);
    co_await http_session(std::move(connection), entry, std::move(router), std::move(blocking), limits);
}

bool out_of_descriptors(const beast::error_code& error)
{
    return error == net::error::no_descriptors || error == beast::errc::too_many_files_open_in_system;
}

} // namespace

ConnectionLimits ConnectionLimits::for_this_process()
{
    rlimit open_files{};
    std::uint64_t soft = RLIM_INFINITY;
    if (::getrlimit(RLIMIT_NOFILE, &open_files) == 0)
        soft = open_files.rlim_cur;
    ConnectionLimits limits;
    limits.max_connections = connection_cap(soft == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : soft);
    return limits;
}

// ---- listener ----

struct HttpServer::Impl {
    net::any_io_executor executor;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;

    explicit Impl(const net::any_io_executor& io)
        : executor(io)
        , acceptor(io)
    {
    }

    net::awaitable<void> accept_loop(std::shared_ptr<const Router> router, state::BlockingExecutor blocking,
                                     ConnectionLimits limits)
    {
        auto table = std::make_shared<ConnectionTable>(limits.max_connections, limits.idle_after);
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(net::make_strand(executor), tuple_awaitable);
            if (error == net::error::operation_aborted || !acceptor.is_open())
                co_return;
            if (error) {
                // Out of descriptors all the same (other work holds many): free one and try again soon.
                bool closed = false;
                if (out_of_descriptors(error)) {
                    if (auto close = table->take_least_needed()) {
                        close();
                        closed = true;
                    }
                }
                net::steady_timer pause(executor, closed ? accept_retry_after_closing : accept_retry_delay);
                co_await pause.async_wait(tuple_awaitable);
                continue;
            }
            auto connection = std::make_shared<Connection>(std::move(socket));
            const ConnectionTable::Id id = table->add(closer_of(connection));
            while (auto close = table->make_room(id))
                close();
            auto session_executor = connection->stream.get_executor();
            net::co_spawn(session_executor, serve_connection(std::move(connection), table, id, router, blocking, limits),
                          net::detached);
        }
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

HttpServer::~HttpServer() = default;

model::Result<std::unique_ptr<HttpServer>> HttpServer::bind(const net::any_io_executor& executor, std::uint16_t port)
{
    auto impl = std::make_unique<Impl>(executor);
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    beast::error_code error;
    impl->acceptor.open(endpoint.protocol(), error);
    if (!error)
        impl->acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        impl->acceptor.bind(endpoint, error);
    if (!error)
        impl->acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error)
        return model::Error{error.value(), "cannot listen on " + address + ": " + error.message()};
    impl->port = impl->acceptor.local_endpoint(error).port();
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::start(std::shared_ptr<const Router> router, state::BlockingExecutor blocking,
                       ConnectionLimits limits)
{
    net::co_spawn(impl_->executor, impl_->accept_loop(std::move(router), std::move(blocking), limits), net::detached);
}

void HttpServer::stop()
{
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

} // namespace veloxa::api::http
