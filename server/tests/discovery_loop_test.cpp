/*
 * Checks the line that announces discovered sources, and the background loop that prints it. The
 * first test shows labels joined with "; " after a count, with control characters hex-escaped. The
 * second runs auto_discovery_loop on an io_context with a two-thread pool under a temporary home,
 * and expects one saved source and exactly one stderr line.
 */
#include "main/discovery_loop.hpp"

#include "model/custom_sources.hpp"
#include "discover_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

using namespace veloxa;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using veloxa::test::write_usage_file;

TEST(DiscoveryLoop, LineNamesEverySourceAndEscapesControls)
{
    // The newline inside the second label comes out as \x0a, so the logged message stays on one
    // line.
    EXPECT_EQ(main::discovered_sources_line({"[T3] Goose ← ~/a.jsonl (42 行)", "[T1] X\nY ← ~/b (1 行)"}),
              "discovered 2 source(s): [T3] Goose ← ~/a.jsonl (42 行); [T1] X\\x0aY ← ~/b (1 行)");
}

TEST(DiscoveryLoop, AddedSourcesAreNamedInOneLine)
{
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    // Pointing XDG_DATA_DIRS at a folder that does not exist keeps system-wide data folders out of
    // the scan.
    ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "no-system-data").string());
    write_usage_file(home / ".local/share/newtool/run7.log", 2);

    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, main::auto_discovery_loop(pool.get_executor(), {std::chrono::milliseconds(0),
                                                                               std::chrono::hours(1)}),
                          boost::asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls in 50 ms slices until the sources file gains an entry, and gives up after 60 seconds.
    while (std::chrono::steady_clock::now() < deadline && model::load_custom_file().sources.empty())
        io.run_for(std::chrono::milliseconds(50));
    io.run_for(std::chrono::milliseconds(100)); // the line follows the save
    std::string err = testing::internal::GetCapturedStderr();
    io.stop();
    pool.join();

    EXPECT_EQ(err, "discovered 1 source(s): [T3] Newtool ← ~/.local/share/newtool/run7.log (2 行)\n");
    EXPECT_EQ(model::load_custom_file().sources.at(0).id, "newtool");
}
