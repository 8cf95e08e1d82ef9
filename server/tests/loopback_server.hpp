#pragma once

// Our own HTTP server on a free loopback port, its I/O run by two threads, for the tests that talk to it
// through real sockets. Stopping ends the I/O threads first and then the server, as the server asks.
#include "api/http/http_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veloxa::test {

class LoopbackServer {
public:
    LoopbackServer()
    {
        auto bound = api::http::HttpServer::bind(io_.get_executor(), 0);
        if (bound)
            server_ = std::move(*bound);
        else
            error_ = std::move(bound.error().message);
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool bound() const { return server_ != nullptr; }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return server_ ? server_->port() : 0; }

    // Serves `router`, its blocking routes through `blocking` (inline when empty), on two I/O threads.
    void start(std::shared_ptr<const api::Router> router, state::BlockingExecutor blocking,
               api::http::ConnectionLimits limits = api::http::ConnectionLimits::for_this_process())
    {
        server_->start(std::move(router), std::move(blocking), limits);
        for (int i = 0; i < 2; ++i)
            io_threads_.emplace_back([this]() { io_.run(); });
    }

    // Safe to call again, and called when the object goes away.
    void stop()
    {
        work_.reset();
        io_.stop();
        for (auto& thread : io_threads_)
            thread.join();
        io_threads_.clear();
        if (server_)
            server_->stop();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::vector<std::thread> io_threads_;
    std::unique_ptr<api::http::HttpServer> server_;
    std::string error_;
};

} // namespace veloxa::test
