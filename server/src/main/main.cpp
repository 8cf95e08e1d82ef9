// Entry point of veloxa-server: builds the runtime (an I/O context run by one thread per processor and a
// pool for blocking work), reads the command line and runs in one of three modes: the discovery report, the
// scan report, or the server, which opens and repairs the store and then serves until the process ends.
#include "main/allocator_thresholds.hpp"
#include "main/command_line.hpp"
#include "main/one_shot.hpp"
#include "main/server_startup.hpp"
#include "model/log.hpp"
#include "state/store.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

namespace veloxa::main {

namespace asio = boost::asio;

namespace {

// SQLite counts the bytes of every allocation it makes under one process-wide mutex, for statistics that
// nothing here reads: a first start's millions of allocations each take and release it. It is told so before
// it starts.
void stop_sqlite_memory_statistics() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

// The I/O context, its worker threads and the blocking pool; stopped and joined when it goes away.
class Runtime {
public:
    Runtime() : io_(static_cast<int>(worker_count())), work_(asio::make_work_guard(io_))
    {
        try {
            for (unsigned i = 0; i < worker_count(); ++i)
                workers_.emplace_back([this] { io_.run(); });
        } catch (...) {
            shut_down();
            throw;
        }
    }
    ~Runtime() { shut_down(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

private:
    static unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

    void shut_down()
    {
        work_.reset();
        io_.stop();
        for (std::thread& worker : workers_)
            worker.join();
        blocking_.stop();
        blocking_.join();
        workers_.clear();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

std::optional<std::string_view> home_env()
{
    const char* home = std::getenv("HOME");
    if (!home)
        return std::nullopt;
    return std::string_view(home);
}

// Creates the folder that holds the store; says why when it cannot.
std::optional<std::string> create_store_directory(const std::string& store_path)
{
    std::filesystem::path parent = std::filesystem::path(store_path).parent_path();
    if (parent.empty())
        return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        return "cannot create its folder " + parent.string() + ": " + error.message();
    return std::nullopt;
}

// Creates the store's folder, opens the store and applies the pending repairs; when the store cannot be
// opened, says why and gives nothing.
std::shared_ptr<state::Store> open_repaired_store(const std::string& store_path)
{
    std::optional<std::string> folder_error = create_store_directory(store_path);
    state::OpenedStore opened = folder_error ? state::OpenedStore{} : state::open_store(store_path);
    if (!opened.store) {
        model::log_line("FATAL: cannot open SQLite store at " + store_path + ": " +
                        folder_error.value_or(opened.error));
        return nullptr;
    }
    state::run_migrations(*opened.store);
    return std::move(opened.store);
}

asio::awaitable<int> async_main(std::vector<std::string> args, asio::thread_pool::executor_type blocking)
{
    const CommandLineOptions options = read_command_line(args, home_env());
    switch (choose_run_mode(options)) {
    case RunMode::discover:
        co_await run_discover_mode(options);
        co_return EXIT_SUCCESS;
    case RunMode::scan:
        co_return co_await run_scan_mode(options);
    case RunMode::server:
        break;
    }

    std::shared_ptr<state::Store> store = open_repaired_store(options.store_path);
    if (!store)
        co_return EXIT_FAILURE;
    co_await run_server(StartupOptions{options.store_path, options.port, std::move(store), blocking});
    co_return EXIT_SUCCESS;
}

} // namespace

int runtime_main(int argc, char** argv)
{
    fix_allocator_thresholds();
    stop_sqlite_memory_statistics();
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);

    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& error) {
        model::log_line(std::string("Failed building the Runtime: ") + error.what());
        return EXIT_FAILURE;
    }
    auto done = asio::co_spawn(runtime->io(), async_main(std::move(args), runtime->blocking().get_executor()),
                               asio::use_future);
    try {
        return done.get();
    } catch (const std::exception& error) {
        model::log_line(std::string("veloxa-server: ") + error.what());
        return EXIT_FAILURE;
    }
}

} // namespace veloxa::main

int main(int argc, char** argv)
{
    return veloxa::main::runtime_main(argc, argv);
}
