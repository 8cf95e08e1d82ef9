// Server start-up once the store is open and repaired: load what the store holds, read what is new once,
// prepare pages, chart script and settings, build the shared state, start the ingest loop and serve HTTP on
// the loopback interface. Each step below is one step of the documented start-up order.
#include "main/server_startup.hpp"

#include "api/http/http_server.hpp"
#include "api/routes.hpp"
#include "main/discovery_loop.hpp"
#include "main/ingest_loop.hpp"
#include "model/log.hpp"
#include "state/app_state.hpp"
#include "state/page_loader.hpp"
#include "state/reader_state_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace veloxa::main {

namespace {

constexpr int exit_bind_failed = 1;

// The loop and the server live as long as the process: they are never destroyed, so no destructor runs
// under live threads when the process ends.
IngestLoop* start_ingest_loop(std::shared_ptr<state::AppState> state, PassReaders readers)
{
    auto* loop = new IngestLoop(std::move(state), std::move(readers));
    loop->start();
    return loop;
}

template <typename Map, typename Reader>
Map read_kv_map(state::Store& store, std::string_view key, Reader reader)
{
    if (auto text = state::kv_get(store, key))
        if (auto map = reader(*text))
            return std::move(*map);
    return {};
}

nlohmann::json load_settings(state::Store& store)
{
    if (auto text = state::kv_get(store, "prefs")) {
        nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
        if (!value.is_discarded())
            return value;
    }
    return state::AppState::default_settings();
}

[[noreturn]] void end_process_after_bind_failure(const std::string& error)
{
    model::log_line(error);
    // The loops' threads are running: leave without static destructors.
    std::_Exit(exit_bind_failed);
}

} // namespace

boost::asio::awaitable<void> run_server(StartupOptions options)
{
    const auto t0 = std::chrono::steady_clock::now();
    auto state = std::make_shared<state::AppState>();
    state::Store& store = *options.store;
    state->store = options.store;
    state->run_blocking = [blocking = options.blocking](std::function<void()> job) {
        boost::asio::post(blocking, std::move(job));
    };

    // Load the records, the read positions and the readers' carried-over state.
    state->records = state::load_records(store);
    const std::size_t loaded = state->records.size();
    state->offsets = state::load_file_offsets(store);
    state->codex_meta = read_kv_map<model::CodexMetaMap>(store, "codex_meta", state::read_codex_meta);
    state->project_roots = read_kv_map<model::ProjectRoots>(store, "proj_roots", state::read_proj_roots);
    state->opencode = read_kv_map<model::OpenCodeState>(store, "oc_state", state::read_oc_state);

    // OpenCode's current totals are taken over silently when its records are stored but its totals are not.
    const bool has_opencode_records = std::any_of(state->records.begin(), state->records.end(),
                                                  [](const model::UsageRecord& record) { return record.agent == 4; });
    const bool baseline = !state::kv_get(store, "oc_state") && has_opencode_records;

    model::log_line("scanning… (db loaded " + std::to_string(loaded) + " records)");

    // The first full pass; its write age is discarded.
    std::atomic<std::uint64_t> scratch_write_age{state::initial_write_age_ms};
    PassReaders readers = PassReaders::real();
    PassResult first = run_ingest_pass(*state, readers, PassKind::startup,
                                       baseline ? ingest::OpenCodeMode::Baseline : ingest::OpenCodeMode::Records,
                                       scratch_write_age);
    if (loaded > 0 && !first.added.empty())
        model::log_line("incremental: +" + std::to_string(first.added.size()) + " new records");
    // The pass's read threads and buffers leave freed memory in the allocator's arenas that the idle server
    // would otherwise keep for good: give it back to the system.
    ::malloc_trim(0);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    model::log_line("ready: " + std::to_string(state->records.size()) + " records in " + std::to_string(elapsed_ms) +
                    " ms");

    // Pages, the chart script and the settings.
    state->dashboard_page = state::load_page_text("dashboard.html");
    state->settings_page = state::load_page_text("settings.html");
    state->about_page = state::load_page_text("about.html");
    state->sources_page = state::load_page_text("sources.html");
    state->assets.emplace(state::chart_asset_key,
                          state::read_first_place(state::chart_asset_key).value_or(std::string()));
    if (std::any_of(state->assets.begin(), state->assets.end(), [](const auto& asset) { return asset.second.empty(); }))
        model::log_line("WARNING: a vendored asset is missing from this build (see vendor/README.md)");
    state->settings = load_settings(store);

    // The loops.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, auto_discovery_loop(options.blocking),
                          boost::asio::detached);
    start_ingest_loop(state, std::move(readers));

    // Serve. The line is written once the port is bound, so a taken port never reads as success, and it
    // names the port the system chose when asked for port 0.
    auto executor = co_await boost::asio::this_coro::executor;
    auto bound = api::http::HttpServer::bind(executor, options.port);
    if (!bound.server)
        end_process_after_bind_failure(bound.error);
    model::log_line("serving on http://127.0.0.1:" + std::to_string(bound.server->port()) + " (db: " +
                    options.store_path + ")");
    auto router = std::make_shared<const api::Router>(api::make_route_table(), state, bound.server->port());
    api::http::HttpServer* server = bound.server.release();
    server->start(router, state->run_blocking);

    boost::asio::steady_timer forever(executor);
    for (;;) {
        forever.expires_after(std::chrono::hours(24));
        co_await forever.async_wait(boost::asio::use_awaitable);
    }
}

} // namespace veloxa::main
