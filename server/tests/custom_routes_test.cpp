// The custom-source routes in process: the bound of the discover route and its shared run, and the reset
// of every custom source's data after a change of the list. The routes' replies on the wire are checked
// against the running server in custom_api_wire_test.cpp.
#include "api/custom_routes.hpp"

#include "discover_fixture.hpp"
#include "state/app_state.hpp"
#include "state/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace veloxa;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

namespace {

json body_json(const api::Response& response) { return json::parse(response.body); }

// A discovery stand-in that runs until it is released, counting its runs.
struct HeldDiscovery {
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;
    std::atomic<int> runs{0};
    api::DiscoveryGroups groups;

    api::DiscoveryJob job()
    {
        return [this] {
            ++runs;
            std::unique_lock lock(mutex);
            released_signal.wait(lock, [this] { return released; });
            return groups;
        };
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_signal.notify_all();
    }
};

std::shared_ptr<state::AppState> state_with_custom_data()
{
    auto app = std::make_shared<state::AppState>();
    app->store = state::open_store(":memory:").store;
    for (std::uint8_t agent : {std::uint8_t{2}, std::uint8_t{10}}) {
        model::UsageRecord record;
        record.agent = agent;
        record.t = 1000 + agent;
        record.input = 5;
        EXPECT_EQ(state::insert_record(*app->store, record), state::InsertResult::added);
        app->records.edit().push_back(record);
        app->offsets["/f" + std::to_string(agent)] = {40, agent};
    }
    return app;
}

std::vector<unsigned> agents_in_memory(state::AppState& app)
{
    std::vector<unsigned> agents;
    for (const auto& record : app.records)
        agents.push_back(record.agent);
    return agents;
}

} // namespace

TEST(CustomDiscoverRoute, RunPastTheBoundGoesOnAndASecondCallJoinsIt)
{
    auto app = std::make_shared<state::AppState>();
    HeldDiscovery held;
    held.groups = {json{{"tier", 3}, {"name", "Goose"}, {"path", "~/.config/goose/a.jsonl"}, {"lines", 4},
                        {"added", true}},
                   json{{"tier", 1}, {"name", "Kept"}, {"added", false}}};
    app->offsets["/custom"] = {10, 10};

    api::CustomDiscoverOptions short_bound{std::chrono::milliseconds(100), held.job()};
    json late = body_json(api::discover_custom_sources(*app, short_bound));
    EXPECT_EQ(late, (json{{"ok", true}, {"added", json::array()}, {"report", json::array()}, {"timed_out", true}}));
    EXPECT_EQ(app->offsets.size(), 1u); // no reset without an added source

    // A second call while the run goes on waits for that run instead of starting one.
    api::CustomDiscoverOptions long_bound{std::chrono::seconds(20), held.job()};
    auto joined = std::async(std::launch::async, [&] { return body_json(api::discover_custom_sources(*app, long_bound)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // time to join the held run
    held.release();
    json finished = joined.get();
    EXPECT_EQ(held.runs.load(), 1);
    EXPECT_EQ(finished["timed_out"], false);
    EXPECT_EQ(finished["report"], json(held.groups));
    EXPECT_EQ(finished["added"], (json{"[T3] Goose ← ~/.config/goose/a.jsonl (4 行)"}));
    EXPECT_TRUE(app->offsets.empty()); // sources were added: every custom offset is gone

    // Once it ended, the next call starts a run of its own; a failed run counts as timed out.
    api::CustomDiscoverOptions failing{std::chrono::seconds(20), []() -> api::DiscoveryGroups { throw std::runtime_error("x"); }};
    EXPECT_EQ(body_json(api::discover_custom_sources(*app, failing))["timed_out"], true);
}

TEST(CustomRoutes, EveryChangeOfTheListForgetsTheCustomSourcesData)
{
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    test::write_file(dir / "logs/a.jsonl", test::usage_line + "\n");
    auto app = state_with_custom_data();
    api::Request save;
    save.json_body = {{"name", "Logs"}, {"path", (dir / "logs/*.jsonl").string()}};

    // A refused check changes nothing.
    api::Request refused = save;
    refused.json_body["path"] = "relative/*.jsonl";
    EXPECT_EQ(body_json(api::handle_api_custom_save(refused, app))["ok"], false);
    EXPECT_EQ(app->offsets.size(), 2u);

    EXPECT_EQ(body_json(api::handle_api_custom_save(save, app))["ok"], true);
    EXPECT_EQ(agents_in_memory(*app), (std::vector<unsigned>{2}));
    EXPECT_EQ(state::load_records(*app->store).size(), 1u);
    ASSERT_EQ(app->offsets.size(), 1u);
    EXPECT_EQ(app->offsets.begin()->second.agent, 2);

    // A removal of an id that no source has still resets.
    app->offsets["/f11"] = {7, 11};
    api::Request remove;
    remove.json_body = {{"id", "nobody"}};
    EXPECT_EQ(body_json(api::handle_api_custom_remove(remove, app)), (json{{"ok", true}, {"removed", 0}}));
    EXPECT_EQ(app->offsets.count("/f11"), 0u);
    EXPECT_EQ(app->offsets.count("/f2"), 1u);
}
