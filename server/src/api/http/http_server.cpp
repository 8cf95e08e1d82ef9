// The listener: binds 127.0.0.1 and accepts connections, each on a strand of its own, and starts an HTTP
// session for each. Every connection is listed in a connection table, so that past the cap (below the limit
// on open files) the longest idle or slowest client is closed and new requests are still answered; an
// accept that fails for want of descriptors frees one the same way and tries again soon.
#include "api/http/http_server.hpp"

#include "api/http/connection_table.hpp"
#include "api/http/http_session.hpp"
#include "api/http/net.hpp"

#include <sys/resource.h>

#include <limits>
#include <string>

namespace veloxa::api::http {

namespace {

// Pause after a failed accept before the next one; shorter when a connection was closed to free a descriptor.
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);
constexpr auto accept_retry_after_closing = std::chrono::milliseconds(5);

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
            start_http_session(std::move(socket), table, router, blocking, limits);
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
