#pragma once

#include "api/router.hpp"
#include "model/error.hpp"
#include "state/app_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veloxa::api::http {

// How many connections stay open and how long a request may take to arrive.
struct ConnectionLimits {
    // Past this many open connections the one that matters least is closed (see ConnectionTable).
    std::size_t max_connections = 0;
    // From the accept, or the end of the previous reply, until the request's head is complete.
    std::chrono::milliseconds header_timeout{10'000};
    // A connection that has waited this long for its request, or for its reader, counts as idle or slow.
    std::chrono::milliseconds idle_after{1'000};

    // The cap below this process's soft limit on open files.
    static ConnectionLimits for_this_process();
};

// The loopback HTTP/1.1 server: a listener on 127.0.0.1, one task per connection, one per event stream.
// Beast stays behind this interface.
class HttpServer {
public:
    // Binds 127.0.0.1:`port` with address reuse; port 0 takes a free port. Connections are served on
    // `executor` (an I/O context run by the runtime's threads), each on a strand of its own. The error names
    // the address and the reason.
    static model::Result<std::unique_ptr<HttpServer>> bind(const boost::asio::any_io_executor& executor, std::uint16_t port);

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port actually bound.
    std::uint16_t port() const;

    // Starts accepting and returns. Handlers whose route asks for the blocking pool run through `blocking`
    // (inline when it is empty).
    void start(std::shared_ptr<const Router> router, state::BlockingExecutor blocking,
               ConnectionLimits limits = ConnectionLimits::for_this_process());

    // Stops accepting new connections. Call it from the executor, or when no thread runs it.
    void stop();

private:
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace veloxa::api::http
