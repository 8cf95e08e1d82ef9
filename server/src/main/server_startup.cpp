// Server start-up once the store is open and repaired, as the steps of its documented order: load what the
// store holds, read what is new once, prepare the pages, the chart script and the settings, start the loops
// and serve HTTP on the loopback interface. The long phases each run under a scoped timer; the "ready" line
// gives the time from the start of the load to the end of the first pass. A stop signal, from the start of
// all this on, closes the store and ends the process.
#include "main/server_startup.hpp"

#include "api/http/http_server.hpp"
#include "api/routes.hpp"
#include "main/allocator_thresholds.hpp"
#include "main/discovery_loop.hpp"
#include "main/ingest_loop.hpp"
#include "model/agent_id.hpp"
#include "model/log.hpp"
#include "state/page_loader.hpp"
#include "state/pass/rescan.hpp"
#include "state/store/store_close.hpp"
#include "state/store/stored_values.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace veloxa::main {

namespace {

// The shared state around the open store, before anything is loaded into it.
std::shared_ptr<state::AppState> make_state(const StartupOptions& options)
{
    auto state = std::make_shared<state::AppState>();
    state->store = options.store;
    state->run_blocking = [blocking = options.blocking](std::function<void()> job) {
        boost::asio::post(blocking, std::move(job));
    };
    return state;
}

// A stored value that does not read counts as absent; said once, since what it held then starts afresh.
void report_unreadable(std::string_view key, const StartupOptions& options, std::string_view cause,
                       std::string_view consequence)
{
    model::log_line("cannot read the stored " + std::string(key) + " in " + model::escape_for_log(options.store_path) +
                    ": " + model::escape_for_log(cause) + "; " + std::string(consequence));
}

template <typename Value>
Value read_reader_state(const StartupOptions& options, const state::StoredValue<Value>& stored,
                        std::string_view consequence)
{
    state::ReadValue<Value> read = state::read_value(*options.store, stored);
    if (read.unreadable)
        report_unreadable(stored.key, options, "not a valid value", consequence);
    return read.value ? std::move(*read.value) : Value{};
}

// What start-up learned while loading the store.
struct LoadedStore {
    std::size_t records = 0;
    ingest::OpenCodeMode opencode_mode = ingest::OpenCodeMode::Records;
};

// Loads the records (in time order), the read positions and the readers' carried-over state; SeenIds start
// empty (the reader takes a file's ids again from its bytes when the file next grows).
LoadedStore load_stored_state(state::AppState& state, const StartupOptions& options)
{
    state::Store& store = *options.store;
    state.records = state::load_records(store);
    state.offsets = state::load_file_offsets(store);
    state.carried_meta = read_reader_state(options, state::stored::carried_meta,
                                         "Codex and pi transcripts' metadata starts empty");
    state.project_roots = read_reader_state(options, state::stored::project_roots, "project roots are learned again");

    // OpenCode's current totals are taken over silently when its records are stored but its totals are not,
    // or are stored in a form that does not read: counting every session's whole total again would add it
    // beside the records that already hold it.
    const bool has_opencode_records =
        std::any_of(state.records.begin(), state.records.end(),
                    [](const model::UsageRecord& record) { return record.agent == model::AgentId::opencode; });
    bool baseline = has_opencode_records;
    state::ReadValue<model::OpenCodeState> totals = state::read_value(store, state::stored::opencode_totals);
    if (totals.value) {
        state.opencode = std::move(*totals.value);
        baseline = false;
    } else if (totals.unreadable) {
        report_unreadable(state::stored::opencode_totals.key, options, "not a valid value",
                          baseline ? "OpenCode's current totals are taken over without new records"
                                   : "OpenCode's totals start empty");
    }
    return {state.records.size(), baseline ? ingest::OpenCodeMode::Baseline : ingest::OpenCodeMode::Records};
}

// The first full pass, stored like any other; its write age is discarded, the times of its steps kept.
model::PhaseTimes run_first_pass(state::AppState& state, const state::PassReaders& readers, const LoadedStore& loaded)
{
    std::atomic<std::uint64_t> scratch_write_age{state::initial_write_age_ms};
    state::PassResult first =
        state::run_ingest_pass(state, readers, state::PassKind::startup, loaded.opencode_mode, scratch_write_age);
    if (loaded.records > 0 && first.accepted > 0)
        model::log_line("incremental: +" + std::to_string(first.accepted) + " new records");
    // The pass's read threads and buffers leave freed memory in the allocator's arenas that the idle server
    // would otherwise keep for good: give it back to the system, and what later passes free too.
    merge_small_blocks_when_freed();
    ::malloc_trim(0);
    return std::move(first.steps);
}

// The folders a page is looked for in, in order, for a line about pages that were not found.
std::string page_folders_text()
{
    std::string text;
    for (const std::filesystem::path& place : state::page_places("")) {
        std::error_code error;
        const std::filesystem::path folder = place.parent_path().empty() ? std::filesystem::current_path(error)
                                                                         : place.parent_path();
        text += (text.empty() ? "" : ", ") + model::escape_for_log(folder.string());
    }
    return text;
}

// The four pages, the dashboard's records reader and the chart script, read once and served from memory. A
// page found nowhere is served as a placeholder; the line says which and where they were looked for. Without
// its reader the dashboard reads the records itself.
void load_pages(state::AppState& state)
{
    std::string missing;
    auto page = [&](std::string_view name) {
        if (auto content = state::read_first_place(name))
            return std::move(*content);
        missing += (missing.empty() ? "" : ", ") + std::string(name);
        return state::load_page_text(name);
    };
    state.dashboard_page = page("dashboard.html");
    state.settings_page = page("settings.html");
    state.about_page = page("about.html");
    state.sources_page = page("sources.html");
    state.data_reader_script = state::read_first_place(state::data_reader_key).value_or(std::string());
    if (!missing.empty())
        model::log_line("pages not found or not readable, placeholders served: " + missing + " (looked in " +
                        page_folders_text() + ")");
    state.assets.emplace(state::chart_asset_key,
                         state::read_first_place(state::chart_asset_key).value_or(std::string()));
    if (std::any_of(state.assets.begin(), state.assets.end(), [](const auto& asset) { return asset.second.empty(); }))
        model::log_line("WARNING: a vendored asset is missing from this build (see vendor/README.md)");
}

// Any JSON value stored as the settings is the settings; without one, the default.
nlohmann::json load_settings(const StartupOptions& options)
{
    state::ReadValue<nlohmann::json> settings = state::read_value(*options.store, state::stored::settings);
    if (settings.value)
        return std::move(*settings.value);
    if (settings.unreadable)
        report_unreadable(state::stored::settings.key, options, "not valid JSON", "the default settings are used");
    return state::AppState::default_settings();
}

// The discovery loop on the runtime, the ingest loop on a thread of its own, going on with the readers of
// the first pass. The ingest loop lives as long as the process: it is never destroyed, so no destructor runs
// under live threads when the process ends.
void start_loops(PreparedServer& server, const boost::asio::any_io_executor& executor,
                 boost::asio::thread_pool::executor_type blocking)
{
    boost::asio::co_spawn(executor, auto_discovery_loop(std::move(blocking)), boost::asio::detached);
    auto* ingest = new IngestLoop(server.state, std::move(server.readers));
    ingest->start();
}

// Ends the process on SIGTERM (the app quitting), SIGINT or SIGHUP (a terminal), within moments whatever
// runs: the store is stopped first (`Store::stop_for_exit`), so a long transaction under way (a first
// start's pass over a whole history, a re-read, the start-up load) is rolled back and lets go of the store,
// which is then closed, its log copied into it and removed, and the process ends with status 0. What the
// pass read and did not commit is read again by the next start, from the read positions stored with what
// was committed: nothing is lost and nothing counted twice. The readers are not waited for: nothing they
// hold is written. The store's session is never let go, so nothing uses the store after its close; the
// loops, the listener and the connections end with the process.
boost::asio::awaitable<void> end_on_stop_signal(std::shared_ptr<boost::asio::signal_set> signals,
                                               std::shared_ptr<state::Store> store)
{
    const int signal = co_await signals->async_wait(boost::asio::use_awaitable);
    store->stop_for_exit();
    state::StoreSession session(*store);
    model::Result<> closed = state::close_store_for_exit(session);
    model::log_line(std::string("stopping on SIG") + sigabbrev_np(signal) + ": " +
                    (closed.has_value() ? std::string("the store is closed")
                                        : "the store's log could not be closed: " +
                                              model::escape_for_log(closed.error().message)));
    std::_Exit(EXIT_SUCCESS);
}

[[noreturn]] void end_process_after_bind_failure(const std::string& error)
{
    model::log_line(error);
    // The loops' threads are running: leave without static destructors.
    std::_Exit(EXIT_FAILURE);
}

// Binds the loopback listener and serves until the process ends. The "serving on" line is written once the
// port is bound, so a taken port never reads as success, and it names the port the system chose when asked
// for port 0. The server, like the loops, is never destroyed.
boost::asio::awaitable<void> serve(std::shared_ptr<state::AppState> state, const StartupOptions& options)
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto bound = api::http::HttpServer::bind(executor, options.port);
    if (!bound)
        end_process_after_bind_failure(bound.error().message);
    api::http::HttpServer* server = bound->release();
    model::log_line("serving on http://127.0.0.1:" + std::to_string(server->port()) + " (db: " +
                    model::escape_for_log(options.store_path) + ")");
    auto router = std::make_shared<const api::Router>(api::make_route_table(), state, server->port());
    server->start(router, state->run_blocking);

    boost::asio::steady_timer forever(executor);
    for (;;) {
        forever.expires_after(std::chrono::hours(24));
        co_await forever.async_wait(boost::asio::use_awaitable);
    }
}

// Once a stop signal has stopped the store, start-up goes no further (a load or a pass cut short is nothing
// to go on with, nor to say): the signal's handler ends the process within moments.
void end_here_when_stopped(const state::Store& store)
{
    while (store.stopped_for_exit())
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

PreparedServer prepare_server(const StartupOptions& options)
{
    PreparedServer server{make_state(options), state::PassReaders::real(), {}, {}};
    state::AppState& state = *server.state;

    // 1. What the store holds: the records, the read positions and the readers' carried-over state. A store
    //    found damaged meanwhile is rebuilt from what it still holds and loaded again; after a rebuild (this
    //    one, or one whose re-read a crash cut short), the first pass reads every transcript again from its start.
    LoadedStore loaded;
    {
        model::PhaseTimer timer(server.times, "load the store");
        loaded = load_stored_state(state, options);
        if (options.store->found_damaged() && state::rebuild_store_for_reread(state)) {
            loaded = load_stored_state(state, options);
            state::reset_offsets_for_reread_locked(state);
        }
        if (std::optional<std::size_t> kept = state::pending_rebuild_reread(*options.store)) {
            state::reset_offsets_for_reread_locked(state);
            state.rebuilt_store_records = kept;
        }
    }
    end_here_when_stopped(*options.store);
    model::log_line("scanning… (db loaded " + std::to_string(loaded.records) + " records)");

    // 2. What is new since, read once and stored; "ready" counts from the start of the load to its end.
    {
        model::PhaseTimer timer(server.times, "first pass");
        server.first_pass_steps = run_first_pass(state, server.readers, loaded);
    }
    end_here_when_stopped(*options.store);
    model::log_line("ready: " + std::to_string(state.records.size()) + " records in " +
                    std::to_string(server.times.since_start().count()) + " ms");

    // 3. The pages and the chart script, read once and served from memory.
    {
        model::PhaseTimer timer(server.times, "pages");
        load_pages(state);
    }

    // 4. The settings.
    state.settings = load_settings(options);
    return server;
}

std::shared_ptr<boost::asio::signal_set> catch_stop_signals(const boost::asio::any_io_executor& executor)
{
    return std::make_shared<boost::asio::signal_set>(executor, SIGTERM, SIGINT, SIGHUP);
}

boost::asio::awaitable<void> run_server(StartupOptions options, std::shared_ptr<boost::asio::signal_set> stop_signals)
{
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, end_on_stop_signal(std::move(stop_signals), options.store),
                          boost::asio::detached);
    PreparedServer server = prepare_server(options);
    start_loops(server, executor, options.blocking);
    co_await serve(server.state, options);
}

} // namespace veloxa::main
