// Entry point of veloxa-server: builds the runtime (an I/O context run by one thread per processor and a
// pool for blocking work), reads the command line and runs in one of three modes: the discovery report, the
// scan report, or the server, which opens and repairs the store and then serves until the process ends;
// `--help` prints the usage instead.
#include "main/allocator_thresholds.hpp"
#include "main/command_line.hpp"
#include "main/one_shot.hpp"
#include "main/server_startup.hpp"
#include "model/error.hpp"
#include "model/log.hpp"
#include "model/parallel.hpp"
#include "state/store/store.hpp"
#include "state/store/store_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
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
    static unsigned worker_count() { return model::thread_count(); }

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

// Creates the folder that holds the store; the error says why it cannot.
model::Result<> create_store_directory(const std::string& store_path)
{
    std::filesystem::path parent = std::filesystem::path(store_path).parent_path();
    if (parent.empty())
        return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        return model::Error{error.value(), "cannot create its folder " + parent.string() + ": " + error.message()};
    return {};
}

// The store opened for this server alone, with the lock that keeps it so (none for a store that is no plain
// file, or when the lock file cannot be had).
struct OpenedServerStore {
    std::shared_ptr<state::Store> store;
    std::shared_ptr<state::StoreLock> lock;
};

// Takes the lock beside the store before anything of the store is read or written. False when another
// server holds it, which is said in one line; a lock file that cannot be had at all (a read-only folder
// without one) is said too, and the server goes on without it.
bool lock_store(const std::string& store_path, std::shared_ptr<state::StoreLock>& lock)
{
    std::optional<std::filesystem::path> file = state::store_file_of(store_path);
    if (!file)
        return true;
    model::Result<state::StoreLock> attempt = state::StoreLock::take(*file);
    if (!attempt && state::held_by_another_process(attempt.error())) {
        model::log_line("FATAL: the store at " + model::escape_for_log(store_path) +
                        " is in use by another veloxa-server (it holds " +
                        model::escape_for_log(state::lock_file_of(*file).string()) + ")");
        return false;
    }
    if (attempt)
        lock = std::make_shared<state::StoreLock>(std::move(*attempt));
    else
        model::log_line("cannot lock the store, going on without the lock: " +
                        model::escape_for_log(attempt.error().message));
    return true;
}

// Creates the store's folder, locks the store and opens it (which takes it through the store steps it lacks);
// when the store is another server's or cannot be opened, or a step fails, says why and gives no store.
OpenedServerStore open_repaired_store(const std::string& store_path)
{
    OpenedServerStore opened_store;
    const model::Result<> folder = create_store_directory(store_path);
    if (folder && !lock_store(store_path, opened_store.lock))
        return {};
    const std::shared_ptr<state::StoreLock>& lock = opened_store.lock;
    if (lock) {
        if (std::optional<state::ForeignLog> foreign = lock->set_aside_foreign_log()) {
            model::log_line((foreign->set_aside ? "" : "FATAL: ") + model::escape_for_log(foreign->line));
            if (!foreign->set_aside)
                return {};
        }
        // Opening may copy the log that a crash left into the database.
        lock->note_database_writing();
    }
    if (!folder) {
        model::log_line("FATAL: cannot open SQLite store at " + model::escape_for_log(store_path) + ": " +
                        model::escape_for_log(folder.error().message));
        return {};
    }
    model::Result<std::shared_ptr<state::Store>> opened = state::open_store(store_path);
    if (!opened && state::is_damage_code(opened.error().code) && state::store_file_of(store_path)) {
        if (state::rebuild_damaged_store_file(store_path, opened.error().message))
            opened = state::open_store(store_path);
    }
    if (!opened) {
        model::log_line("FATAL: cannot open SQLite store at " + model::escape_for_log(store_path) + ": " +
                        model::escape_for_log(opened.error().message));
        return {};
    }
    std::shared_ptr<state::Store>& store = *opened;
    if (lock) {
        lock->note_database_opened();
        store->watch_database_writes([lock](bool before) {
            if (before)
                lock->note_database_writing();
            else
                lock->note_database_written();
        });
        store->watch_file_replaced([lock]() {
            lock->note_database_opened();
            lock->note_database_written();
        });
    }
    if (lock)
        lock->note_database_written();
    opened_store.store = std::move(store);
    return opened_store;
}

asio::awaitable<int> async_main(std::vector<std::string> args, asio::thread_pool::executor_type blocking)
{
    const CommandLineOptions options = read_command_line(args, home_env());
    // A mistyped option is ignored, but never without a word.
    for (const std::string& unknown : options.unknown)
        model::log_line("veloxa-server: ignoring unknown argument \"" + model::escape_for_log(unknown) + "\"");
    switch (choose_run_mode(options)) {
    case RunMode::help:
        std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
        std::fflush(stdout);
        co_return EXIT_SUCCESS;
    case RunMode::discover:
        co_await run_discover_mode(options);
        co_return EXIT_SUCCESS;
    case RunMode::scan:
        co_return co_await run_scan_mode(options);
    case RunMode::server:
        break;
    }

    auto stop_signals = catch_stop_signals(co_await asio::this_coro::executor);
    OpenedServerStore opened = open_repaired_store(options.store_path);
    if (!opened.store)
        co_return EXIT_FAILURE;
    co_await run_server(StartupOptions{options.store_path, options.port, std::move(opened.store), blocking,
                                       std::move(opened.lock)},
                        std::move(stop_signals));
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
        model::log_line("veloxa-server: " + model::escape_for_log(error.what()));
        return EXIT_FAILURE;
    }
}

} // namespace veloxa::main

int main(int argc, char** argv)
{
    return veloxa::main::runtime_main(argc, argv);
}
