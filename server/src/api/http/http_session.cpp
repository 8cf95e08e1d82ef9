// The HTTP session: reads requests one after another on a keep-alive connection, hands each to the router
// and writes its reply, whatever carries the body (a text, pieces written as they are made, or a feed, which
// the event-stream session takes over). Each request gets a parser of its own with the header and body
// limits and the deadlines; a request that cannot be read gets 400 or 413 and ends the connection. This is
// where the plain Request and Response meet Beast's messages.
#include "api/http/http_session.hpp"

#include "api/http/event_stream_session.hpp"
#include "api/reply.hpp"
#include "model/ascii.hpp"
#include "model/log.hpp"

#include <exception>
#include <functional>
#include <string>

namespace veloxa::api::http {

namespace {

// A request's body must arrive within this time once its head is in.
constexpr auto body_timeout = std::chrono::seconds(60);
// A reply must be written within this time (event streams excepted: a reader may pause).
constexpr auto write_timeout = std::chrono::seconds(60);
constexpr std::uint32_t max_header_bytes = 16 * 1024;

constexpr std::size_t mebibyte = 1024 * 1024;
static_assert(max_body_bytes % mebibyte == 0, "the refusal names the limit in whole MiB");

// The refusal of a body over the limit: "request body larger than 2 MiB".
std::string too_large_text()
{
    return "request body larger than " + std::to_string(max_body_bytes / mebibyte) + " MiB";
}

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
        co_await event_stream_session(stream, std::move(response), framing.version, write_timeout);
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

} // namespace

void start_http_session(tcp::socket socket, const std::shared_ptr<ConnectionTable>& table,
                        std::shared_ptr<const Router> router, state::BlockingExecutor blocking,
                        ConnectionLimits limits)
{
    auto connection = std::make_shared<Connection>(std::move(socket));
    const ConnectionTable::Id id = table->add(closer_of(connection));
    while (auto close = table->make_room(id))
        close();
    auto session_executor = connection->stream.get_executor();
    net::co_spawn(session_executor,
                  serve_connection(std::move(connection), table, id, std::move(router), std::move(blocking), limits),
                  net::detached);
}

} // namespace veloxa::api::http
