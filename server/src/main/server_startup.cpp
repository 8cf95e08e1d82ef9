// Server start-up after the store is open. Until the loops and the HTTP layer exist, the server holds its
// store and waits.
#include "main/server_startup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace veloxa::main {

boost::asio::awaitable<void> run_server(StartupOptions /*options*/)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::hours(24));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

} // namespace veloxa::main
