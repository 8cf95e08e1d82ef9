/*
 * Runs HttpServer behind a LoopbackServer and talks to it over raw sockets: keep-alive and
 * pipelined requests, HEAD replies, bodies written in pieces, JSON bodies, the body-size cap, Host
 * checks, blocking-pool routes, event streams and connection limits. HttpServerTest builds a
 * Router of test routes in SetUp. It also runs a one-thread pool that the server hands blocking
 * jobs to, and in TearDown the server stops before the pool does. TestFeed and LetterPieces let
 * tests drive streams and piecewise bodies by hand, and LimitedServer repeats the setup with
 * chosen ConnectionLimits and no pool.
 */
#include "api/http/http_server.hpp"

#include "api/reply.hpp"
#include "loopback_server.hpp"
#include "raw_http_client.hpp"
#include "stderr_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace veloxa::api;
using veloxa::api::http::HttpServer;
using veloxa::api::http::ConnectionLimits;
using veloxa::test::make_request;
using veloxa::test::RawConnection;

namespace {

// A feed the test fills by hand.
class TestFeed : public EventFeed {
public:
    // The server installs its waker here, and push calls it so the stream knows events are
    // waiting.
    void set_waker(std::function<void()> wake) override
    {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    // Moves at most limit events into out, each as a shared immutable string. It returns false
    // only once the feed has ended and every event is taken, and that is what tells the stream to
    // finish. Until then it returns true even when nothing was taken.
    bool take(std::vector<EventText>& out, std::size_t limit) override
    {
        std::lock_guard lock(mutex_);
        // The test is limit-- > 0, so a limit of 0 takes nothing, and an empty queue stops the
        // loop before limit is touched.
        while (!events_.empty() && limit-- > 0) {
            out.push_back(std::make_shared<const std::string>(events_.front()));
            events_.pop_front();
        }
        return !ended_ || !events_.empty();
    }
    // Thirty seconds is longer than any test runs, so the only keepalive the tests see is the one
    // the stream writes at its start.
    std::chrono::milliseconds keepalive_period() const override { return std::chrono::seconds(30); }
    std::string keepalive_event() const override { return ": keepalive\n\n"; }

    // The waker is copied under the lock but called after the lock is released, so a waker that
    // calls back into take cannot deadlock on the non-recursive mutex.
    void push(std::string event, bool end = false)
    {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            // end marks this event as the last one; after it is taken, take returns false.
            ended_ = end;
            wake = wake_;
        }
        if (wake)
            wake();
    }
    // Tests poll this until the server has subscribed, so the first push has a waker to call.
    bool has_waker()
    {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(wake_);
    }

private:
    std::mutex mutex_;
    std::function<void()> wake_;
    std::deque<std::string> events_;
    bool ended_ = false;
};

// A body of `count` pieces, piece k being `unit` × (k + 1) copies of the letter 'a' + k, declared
// `declared_extra` bytes longer than that, and failing at piece `failing_piece` if there is one.
class LetterPieces : public BodyPieces {
public:
    // The default failing_piece of 99 is beyond any count used here, so no piece fails unless a
    // test names one.
    LetterPieces(std::size_t count, std::size_t unit, std::size_t declared_extra = 0, std::size_t failing_piece = 99)
        : count_(count)
        , unit_(unit)
        , declared_extra_(declared_extra)
        , failing_piece_(failing_piece)
    {
    }
    // The pieces hold unit×1 + unit×2 + … + unit×count bytes, which is unit·count·(count+1)/2,
    // plus declared_extra. For (3, 1000, 10) that is 6000 + 10 = 6010 declared while only 6000 are
    // written, so the body falls short.
    std::size_t size() const override { return unit_ * count_ * (count_ + 1) / 2 + declared_extra_; }
    std::size_t count() const override { return count_; }
    void write(std::size_t k, std::string& out) override
    {
        if (k == failing_piece_)
            throw std::runtime_error("piece failed");
        // For (5, 100000), piece 0 is 100000 'a' and piece 4 is 500000 'e', 1.5 MB in all.
        out.assign(unit_ * (k + 1), static_cast<char>('a' + k));
    }

    // The body as it should arrive after `head`.
    std::string text(const std::string& head)
    {
        // This calls write for every piece, so it throws if failing_piece < count; the tests call
        // it only on objects where no piece fails.
        std::string whole = head;
        std::string piece;
        for (std::size_t k = 0; k < count_; ++k) {
            write(k, piece);
            whole += piece;
        }
        return whole;
    }

private:
    std::size_t count_, unit_, declared_extra_, failing_piece_;
};

// The text body goes out first and the pieces follow it. The Content-Length the tests expect
// counts both, for example 5 bytes of "head:" plus 1500000.
Response pieces_response(std::string head, std::shared_ptr<BodyPieces> pieces)
{
    Response response = text_response(200, std::move(head));
    response.pieces = std::move(pieces);
    return response;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // served binds when it is built, so SetUp only checks that the bind worked and reads the
        // port.
        ASSERT_TRUE(served.bound()) << served.error();
        port = served.port();
        auto state = std::make_shared<veloxa::state::AppState>();
        std::vector<Route> routes = {
            {"GET", "/page", [](const Request& request, auto) { return page_response("page " + request.query); }},
            {"POST", "/echo",
             [](const Request& request, auto) { return json_response(request.json_body); }, BodyKind::json},
            {"GET", "/pool",
             [this](const Request&, auto) {
                 // Comparing thread ids shows the handler ran on the pool thread, not on the
                 // server's own thread.
                 pool_thread_ran = std::this_thread::get_id() == pool_thread_id;
                 return text_response(200, "pooled");
             },
             BodyKind::none, RunOn::blocking_pool},
            {"GET", "/throw",
             [](const Request&, auto) -> Response { throw std::runtime_error("cannot read /t/a\nserving on x"); }},
            {"GET", "/pieces",
             [](const Request&, auto) { return pieces_response("head:", std::make_shared<LetterPieces>(5, 100'000)); }},
            {"GET", "/pieces-too-short",
             [](const Request&, auto) { return pieces_response("", std::make_shared<LetterPieces>(3, 1'000, 10)); }},
            {"GET", "/pieces-failing",
             [](const Request&, auto) { return pieces_response("", std::make_shared<LetterPieces>(3, 1'000, 0, 1)); }},
            {"GET", "/stream",
             [this](const Request&, auto) {
                 Response response;
                 response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
                 // Setting events instead of a body turns the reply into an event stream fed from
                 // feed.
                 response.events = feed;
                 return response;
             }},
        };
        auto router = std::make_shared<Router>(std::move(routes), state, port);
        pool_thread = std::thread([this]() { run_pool(); });
        // The second argument is how the server runs RunOn::blocking_pool routes: each job is
        // queued for the pool thread.
        served.start(router, [this](std::function<void()> job) { post_to_pool(std::move(job)); });
    }

    void TearDown() override
    {
        // Stopping the server first means no new job can be posted once the pool begins to shut
        // down.
        served.stop();
        {
            std::lock_guard lock(pool_mutex);
            pool_stopping = true;
        }
        pool_wake.notify_all();
        if (pool_thread.joinable())
            pool_thread.join();
    }

    void post_to_pool(std::function<void()> job)
    {
        {
            std::lock_guard lock(pool_mutex);
            pool_jobs.push_back(std::move(job));
        }
        pool_wake.notify_all();
    }

    void run_pool()
    {
        pool_thread_id = std::this_thread::get_id();
        std::unique_lock lock(pool_mutex);
        for (;;) {
            // The wait predicate guards against lost and spurious wakeups. The loop returns only
            // when the queue is empty, so jobs already queued still run after a stop is requested.
            pool_wake.wait(lock, [this]() { return pool_stopping || !pool_jobs.empty(); });
            if (pool_jobs.empty())
                return;
            auto job = std::move(pool_jobs.front());
            pool_jobs.pop_front();
            // The job runs without the lock held, so post_to_pool can queue more work meanwhile.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    veloxa::test::LoopbackServer served;
    std::uint16_t port = 0;
    std::shared_ptr<TestFeed> feed = std::make_shared<TestFeed>();

    std::thread pool_thread;
    // The id is set on the pool thread and read in a handler on another thread, hence atomic.
    std::atomic<std::thread::id> pool_thread_id;
    std::atomic<bool> pool_thread_ran{false};
    std::mutex pool_mutex;
    std::condition_variable pool_wake;
    std::deque<std::function<void()>> pool_jobs;
    bool pool_stopping = false;
};

TEST_F(HttpServerTest, KeepAliveConnectionServesRequestsInTurn)
{
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Both requests go out in one send. Reading until the second body shows both were answered in
    // order on one connection, and it stays open since neither asked to close.
    ASSERT_TRUE(connection.send("GET /page?a=1 HTTP/1.1\r\n" + host + "\r\nGET /page?b=2 HTTP/1.1\r\n" + host + "\r\n"));
    std::string replies = connection.read("page b=2");
    EXPECT_NE(replies.find("page a=1"), std::string::npos);
    EXPECT_NE(replies.find("page b=2"), std::string::npos);
    EXPECT_FALSE(connection.closed());
    EXPECT_NE(replies.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, HeadSendsTheLengthButNoBody)
{
    // "page x" is 6 bytes: HEAD gets the length the GET would carry, but no body.
    std::string reply = veloxa::test::http_exchange(port, make_request("HEAD", "/page?x", port));
    EXPECT_EQ(veloxa::test::status_of(reply), 200);
    EXPECT_NE(reply.find("Content-Length: 6\r\n"), std::string::npos) << reply;
    EXPECT_EQ(veloxa::test::body_of(reply), "");
}

TEST_F(HttpServerTest, HeadRepliesCarryNoBodyWhateverTheirStatus)
{
    // Pipelined on one connection, so a body left in any reply would be read as the start of the next one.
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Only the last request is cross-origin; its 403 closes the connection, so read returns every
    // reply.
    ASSERT_TRUE(connection.send("HEAD /nowhere HTTP/1.1\r\n" + host + "\r\n" +        // 404
                                "HEAD /echo HTTP/1.1\r\n" + host + "\r\n" +           // 405: POST only
                                "GET /page?z HTTP/1.1\r\n" + host + "\r\n" +          // 200 with a body
                                "HEAD /page HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n")); // 403
    std::string replies = connection.read();
    EXPECT_TRUE(connection.closed()) << "a refusal closes the connection";

    struct Expected {
        int status;
        std::string length;
        std::string body;
    };
    // Each length is what the same request by GET would carry, and only the GET of /page has a
    // body on the wire.
    const Expected expected[] = {{404, "9", ""}, {405, "18", ""}, {200, "6", "page z"}, {403, "31", ""}};
    std::string_view rest = replies;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.status);
        ASSERT_EQ(veloxa::test::status_of(rest), e.status) << replies;
        auto end = rest.find("\r\n\r\n");
        ASSERT_NE(end, std::string_view::npos) << replies;
        EXPECT_NE(rest.substr(0, end + 2).find("Content-Length: " + e.length + "\r\n"), std::string_view::npos)
            << rest.substr(0, end);
        // This skips the blank line that ends the head; the body, if any, starts right after it.
        rest.remove_prefix(end + 4);
        EXPECT_EQ(rest.substr(0, e.body.size()), e.body);
        rest.remove_prefix(e.body.size());
    }
    EXPECT_EQ(rest, "") << "nothing after the last head";
}

TEST_F(HttpServerTest, BodyInPiecesArrivesWholeWithItsLength)
{
    // Far more than a socket buffer holds, twice on one connection, then a plain reply: each body is as long
    // as its head says, so the replies after it are read where they begin.
    const std::string expected = LetterPieces(5, 100'000).text("head:");
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    ASSERT_TRUE(connection.send("GET /pieces HTTP/1.1\r\n" + host + "\r\nHEAD /pieces HTTP/1.1\r\n" + host +
                                "\r\nGET /pieces HTTP/1.1\r\n" + host + "\r\nGET /page?after HTTP/1.1\r\n" + host +
                                "\r\n"));
    const std::string replies = connection.read("page after");
    std::string_view rest = replies;
    // The HEAD in the middle declares the same length but sends no body. Bytes sent after it would
    // shift the next status line and fail status_of.
    for (bool head : {false, true, false}) {
        SCOPED_TRACE(head ? "HEAD" : "GET");
        ASSERT_EQ(veloxa::test::status_of(rest), 200) << rest.substr(0, 200);
        const auto end = rest.find("\r\n\r\n");
        ASSERT_NE(end, std::string_view::npos);
        EXPECT_NE(rest.substr(0, end + 2).find("Content-Length: " + std::to_string(expected.size()) + "\r\n"),
                  std::string_view::npos)
            << rest.substr(0, end);
        rest.remove_prefix(end + 4);
        if (!head) {
            ASSERT_GE(rest.size(), expected.size());
            // Comparing with == inside EXPECT_TRUE keeps a failure from printing the whole 1.5 MB
            // body.
            EXPECT_TRUE(rest.substr(0, expected.size()) == expected);
            rest.remove_prefix(expected.size());
        }
    }
    EXPECT_EQ(veloxa::test::body_of(rest), "page after");
    EXPECT_FALSE(connection.closed());
}

TEST_F(HttpServerTest, BodyInPiecesThatFailsOrFallsShortEndsTheConnection)
{
    // Both would leave the client waiting for bytes that never come: the connection ends instead, after
    // what was written.
    for (const char* target : {"/pieces-too-short", "/pieces-failing"}) {
        SCOPED_TRACE(target);
        RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        ASSERT_TRUE(connection.send(std::string("GET ") + target + " HTTP/1.1\r\n" + host + "\r\n"));
        const std::string reply = connection.read();
        EXPECT_TRUE(connection.closed());
        EXPECT_EQ(veloxa::test::status_of(reply), 200);
        // With piece 1 failing, only piece 0 (1000 'a') is written. The too-short body writes all
        // 6000 bytes, then the connection closes instead of leaving the 10 declared bytes owed.
        const std::string written = std::string(target) == "/pieces-failing" ? std::string(1'000, 'a')
                                                                              : LetterPieces(3, 1'000).text("");
        EXPECT_EQ(veloxa::test::body_of(reply), written);
    }
}

TEST_F(HttpServerTest, JsonBodyRepliesOnTheWire)
{
    struct Case {
        std::string extra;
        std::string body;
        int status;
        std::string reply_body;
    };
    // The echo comes back with its keys in sorted order. A missing Content-Type gives 415, and an
    // unparsable body gives 400; only the prefix of that message is checked, since the parser's
    // detail follows it.
    const Case cases[] = {
        {"Content-Type: application/json\r\n", R"({"z":1,"a":0.5})", 200, R"({"a":0.5,"z":1})"},
        {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"Content-Type: application/json\r\n", "nope", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        std::string reply = veloxa::test::http_exchange(port, make_request("POST", "/echo", port, c.extra, c.body));
        EXPECT_EQ(veloxa::test::status_of(reply), c.status) << reply;
        EXPECT_TRUE(veloxa::test::body_of(reply).starts_with(c.reply_body)) << reply;
    }
    std::string json = veloxa::test::http_exchange(
        port, make_request("POST", "/echo", port, "Content-Type: application/json\r\n", "[]"));
    // JSON replies carry cache-control: no-store right after their content type.
    EXPECT_NE(json.find("content-type: application/json; charset=utf-8\r\ncache-control: no-store\r\n"),
              std::string::npos)
        << json;
}

TEST_F(HttpServerTest, ExpectContinueIsAnswered)
{
    RawConnection connection(port);
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: 7\r\nExpect: 100-continue\r\n"
                                "Connection: close\r\n\r\n"));
    // The server sends 100 Continue before any body arrives; clear drops that interim reply, so
    // the next read holds only the final one.
    std::string interim = connection.read("\r\n\r\n", std::chrono::seconds(5));
    ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
    connection.clear();
    ASSERT_TRUE(connection.send("[1,2.0]"));
    std::string reply = connection.read();
    EXPECT_EQ(veloxa::test::status_of(reply), 200) << reply;
    EXPECT_EQ(veloxa::test::body_of(reply), "[1,2.0]");
}

TEST_F(HttpServerTest, BodiesAreLimitedTo2MiB)
{
    // Two quotes around max_body_bytes - 2 letters is exactly the cap, and it is accepted.
    const std::string at_limit = "\"" + std::string(max_body_bytes - 2, 'x') + "\"";
    std::string ok = veloxa::test::http_exchange(
        port, make_request("POST", "/echo", port, "Content-Type: application/json\r\n", at_limit));
    EXPECT_EQ(veloxa::test::status_of(ok), 200);
    EXPECT_EQ(veloxa::test::body_of(ok).size(), at_limit.size());

    // The declared length alone is refused, before any of the body is sent.
    RawConnection connection(port);
    // The request declares one byte over the cap and sends no body, yet 413 arrives, so the
    // refusal rests on the head alone.
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(max_body_bytes + 1) + "\r\n\r\n"));
    std::string too_big = connection.read();
    EXPECT_EQ(veloxa::test::status_of(too_big), 413) << too_big;
    EXPECT_TRUE(connection.closed());
}

TEST_F(HttpServerTest, ForeignOrDoubleHostIsRefusedAndTheConnectionClosed)
{
    const std::string ours = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        std::string hosts;
        int status;
    };
    // Our port under another name gives 403. Two Host headers give 400, even when both are
    // identical, and so does ours plus a second one.
    const Case cases[] = {
        {"Host: rebound.example:" + std::to_string(port) + "\r\n", 403},
        {ours + ours, 400},
        {ours + "Host: rebound.example\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        RawConnection connection(port);
        ASSERT_TRUE(connection.send("GET /page HTTP/1.1\r\n" + c.hosts + "\r\n"));
        std::string reply = connection.read();
        EXPECT_EQ(veloxa::test::status_of(reply), c.status);
        EXPECT_NE(reply.find("text/plain; charset=utf-8"), std::string::npos);
        EXPECT_TRUE(connection.closed());
    }
}

TEST_F(HttpServerTest, MalformedRequestGets400)
{
    std::string reply = veloxa::test::http_exchange(port, "NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(veloxa::test::status_of(reply), 400) << reply;
}

TEST_F(HttpServerTest, PoolRoutesRunOnThePoolAndFailuresBecome500)
{
    std::string pooled = veloxa::test::http_exchange(port, make_request("GET", "/pool", port));
    EXPECT_EQ(veloxa::test::body_of(pooled), "pooled");
    EXPECT_TRUE(pool_thread_ran);

    // StderrCapture collects what the server logs while the failing request runs.
    veloxa::test::StderrCapture log;
    // The newline in the exception's text is logged escaped as \x0a, followed by one real newline.
    std::string failed = veloxa::test::http_exchange(port, make_request("GET", "/throw", port));
    EXPECT_EQ(veloxa::test::status_of(failed), 500);
    // The failure is one log line, whatever its text holds.
    EXPECT_EQ(log.text(), "request failed: cannot read /t/a\\x0aserving on x\n");
}

TEST_F(HttpServerTest, EventStreamWritesKeepaliveAtOnceThenEventsAsTheyCome)
{
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(make_request("GET", "/stream", port)));
    // The keepalive is written as soon as the stream opens, before any event. Chunked encoding is
    // used since no length is known.
    std::string start = connection.read(": keepalive\n\n", std::chrono::seconds(5));
    EXPECT_TRUE(start.starts_with("HTTP/1.1 200 OK\r\n")) << start;
    EXPECT_NE(start.find("content-type: text/event-stream\r\ncache-control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(start.find("Transfer-Encoding: chunked"), std::string::npos);
    ASSERT_NE(start.find(": keepalive\n\n"), std::string::npos);

    // This waits up to two seconds for the server to install its waker; a push before that would
    // have no one to wake.
    for (int i = 0; i < 200 && !feed->has_waker(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    feed->push("data: {\"new\":[1]}\n\n");
    std::string first = connection.read("data: {\"new\":[1]}\n\n", std::chrono::seconds(5));
    EXPECT_NE(first.find("data: {\"new\":[1]}\n\n"), std::string::npos);

    // With end set, take returns false once this event is handed over. The server then writes the
    // final zero-length chunk and closes the connection.
    feed->push("data: {\"new\":[2]}\n\n", true);
    std::string all = connection.read();
    EXPECT_NE(all.find("data: {\"new\":[2]}\n\n"), std::string::npos);
    EXPECT_TRUE(all.ends_with("0\r\n\r\n")) << "the stream ends with the last chunk when the feed ends";
    EXPECT_TRUE(connection.closed());
}

TEST(HttpServerBind, PortTakenIsAnError)
{
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, which the second bind then tries to take again.
    auto first = HttpServer::bind(io.get_executor(), 0);
    ASSERT_TRUE(first);
    const std::uint16_t port = (*first)->port();
    auto second = HttpServer::bind(io.get_executor(), port);
    ASSERT_FALSE(second);
    // The error message names the address and port that could not be bound.
    EXPECT_NE(second.error().message.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << second.error();
}

} // namespace

namespace {

// Our server with a page route and an event-stream route whose feed never ends, under `limits`.
class LimitedServer {
public:
    explicit LimitedServer(ConnectionLimits limits)
    {
        std::vector<Route> routes = {
            {"GET", "/page", [](const Request&, auto) { return page_response("page"); }},
            {"GET", "/stream",
             [](const Request&, auto) {
                 Response response;
                 response.headers = {{"content-type", "text/event-stream"}};
                 // This feed never gets a push, so take keeps returning true and the stream stays
                 // open until the server drops it.
                 response.events = std::make_shared<TestFeed>();
                 return response;
             }},
        };
        // start runs only when the bind worked; each test asserts bound before using the server.
        if (served.bound())
            served.start(std::make_shared<Router>(std::move(routes), std::make_shared<veloxa::state::AppState>(),
                                                  served.port()),
                         {}, limits);
    }

    // The Connection header lets a test ask for keep-alive or for close.
    std::string request(std::string_view target, std::string_view connection = "keep-alive") const
    {
        return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(served.port()) + "\r\nConnection: " + std::string(connection) + "\r\n\r\n";
    }

    veloxa::test::LoopbackServer served;
};

// Long enough to see that a connection stays open, and longer than the 100 ms given to the cap
// test, so a connection left unused that long counts as idle.
constexpr auto short_wait = std::chrono::milliseconds(150);

TEST(HttpServerLimits, RequestHeadsMustArriveWithinTheDeadline)
{
    // A cap of 16 connections and a 300 ms deadline for request heads.
    LimitedServer server({16, std::chrono::milliseconds(300), std::chrono::milliseconds(0)});
    ASSERT_TRUE(server.served.bound());
    const std::uint16_t port = server.served.port();

    RawConnection silent(port);
    // silent sends nothing, and half_sent sends a head without its closing blank line; neither
    // ever completes a request.
    RawConnection half_sent(port);
    ASSERT_TRUE(half_sent.send("GET /page HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
    RawConnection kept(port);
    ASSERT_TRUE(kept.send(server.request("/page")));
    for (RawConnection* connection : {&silent, &half_sent}) {
        // The read gets nothing at all, not even an error status, before the connection is closed.
        EXPECT_EQ(connection->read({}, std::chrono::seconds(5)), "");
        EXPECT_TRUE(connection->closed());
    }
    // A keep-alive connection gets its reply, then the same deadline for its next request.
    EXPECT_EQ(veloxa::test::body_of(kept.read({}, std::chrono::seconds(5))), "page");
    EXPECT_TRUE(kept.closed());
}

TEST(HttpServerLimits, AtTheCapIdleConnectionsGoBeforeStreamsAndRequestsAreAnswered)
{
    // A cap of three connections.
    LimitedServer server({3, std::chrono::seconds(30), std::chrono::milliseconds(100)});
    ASSERT_TRUE(server.served.bound());
    const std::uint16_t port = server.served.port();
    auto still_open = [](RawConnection& connection) {
        connection.read({}, short_wait);
        return !connection.closed();
    };

    // Three event streams fill the table.
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int k = 0; k < 3; ++k) {
        streams.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(streams.back()->send(server.request("/stream")));
        // Each stream is confirmed open by its first keepalive before the next one connects, so
        // all three are counted when the fourth arrives.
        ASSERT_NE(streams.back()->read(": keepalive\n\n", std::chrono::seconds(5)).find(": keepalive"),
                  std::string::npos);
    }
    // A new request is still answered; the oldest stream makes room.
    std::string reply = veloxa::test::http_exchange(port, server.request("/page", "close"));
    EXPECT_EQ(veloxa::test::status_of(reply), 200) << reply;
    streams[0]->read({}, std::chrono::seconds(5));
    EXPECT_TRUE(streams[0]->closed());
    EXPECT_TRUE(still_open(*streams[1]));
    EXPECT_TRUE(still_open(*streams[2]));

    // An idle keep-alive connection goes before the remaining streams.
    RawConnection idle(port);
    ASSERT_TRUE(idle.send(server.request("/page")));
    ASSERT_NE(idle.read("page", std::chrono::seconds(5)).find("page"), std::string::npos);
    // Sleeping short_wait (150 ms) leaves the keep-alive connection unused for longer than the 100
    // ms in the limits.
    std::this_thread::sleep_for(short_wait);
    reply = veloxa::test::http_exchange(port, server.request("/page", "close"));
    EXPECT_EQ(veloxa::test::status_of(reply), 200) << reply;
    idle.read({}, std::chrono::seconds(5));
    // At the cap again, the idle connection is the one closed, and both remaining streams stay
    // open.
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(still_open(*streams[1]));
    EXPECT_TRUE(still_open(*streams[2]));
}

} // namespace
