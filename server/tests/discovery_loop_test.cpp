#include "main/discovery_loop.hpp"

#include "custom/custom_sources.hpp"
#include "discover_fixture.hpp"
#include "state/app_state.hpp"
#include "state/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

using namespace veloxa;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using veloxa::test::write_usage_file;

namespace {

model::UsageRecord record(std::uint8_t agent, std::int64_t t)
{
    model::UsageRecord r;
    r.agent = agent;
    r.model = "m";
    r.t = t;
    r.input = 1;
    r.session = "s";
    r.project = "p";
    return r;
}

// A server state with a store in `dir`, one built-in and two custom records, and offsets of both kinds.
std::shared_ptr<state::AppState> make_state(const TempDir& dir)
{
    auto app = std::make_shared<state::AppState>();
    state::OpenedStore opened = state::open_store((dir / "veloxa.db").string());
    app->store = std::move(opened.store);
    for (auto r : {record(1, 1000), record(10, 2000), record(12, 3000)}) {
        state::insert_record(*app->store, r);
        app->records.edit().push_back(r);
    }
    app->offsets = {{"/a.jsonl", {5, 1}}, {"/b.jsonl", {7, 10}}, {"/c.jsonl", {3, 12}}};
    return app;
}

} // namespace

TEST(DiscoveryLoop, LineNamesEverySourceAndEscapesControls)
{
    EXPECT_EQ(main::discovered_sources_line({"[T3] Goose ← ~/a.jsonl (42 行)", "[T1] X\nY ← ~/b (1 行)"}),
              "discovered 2 source(s): [T3] Goose ← ~/a.jsonl (42 行); [T1] X\\x0aY ← ~/b (1 行)");
}

TEST(DiscoveryLoop, AddedSourcesPurgeCustomDataOnly)
{
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "no-system-data").string());
    write_usage_file(home / ".local/share/newtool/run7.log", 2);
    auto app = make_state(home);

    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, main::auto_discovery_loop(app, pool.get_executor(), {std::chrono::milliseconds(0),
                                                                                    std::chrono::hours(1)}),
                          boost::asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
        std::lock_guard lock(app->offsets_mutex);
        if (app->offsets.size() == 1)
            break;
    }
    std::string err = testing::internal::GetCapturedStderr();
    io.stop();
    pool.join();

    EXPECT_EQ(err, "discovered 1 source(s): [T3] Newtool ← ~/.local/share/newtool/run7.log (2 行)\n");
    ASSERT_EQ(app->offsets.size(), 1u);
    EXPECT_TRUE(app->offsets.contains("/a.jsonl"));
    ASSERT_EQ(app->records.size(), 1u);
    EXPECT_EQ(app->records[0].agent, 1);
    EXPECT_EQ(state::load_records(*app->store).size(), 1u);
    EXPECT_GE(app->change_counter.load(), 1u);
    EXPECT_EQ(custom::load_custom_file().sources.at(0).id, "newtool");
}
