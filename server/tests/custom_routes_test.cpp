// The custom-source routes in process: the bound of the discover route and its shared run, and what was
// read from the custom sources kept over changes of the list. The routes' replies on the wire are checked
// against the running server in custom_api_wire_test.cpp.
#include "api/custom_routes.hpp"

#include "model/custom_sources.hpp"
#include "discover_fixture.hpp"
#include "state/app_state.hpp"
#include "state/store/store.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using veloxa::model::AgentId;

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
    services::DiscoveryGroups groups;

    services::DiscoveryJob job()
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

// A state whose store is the file `db`.
std::shared_ptr<state::AppState> state_with_custom_data(const std::filesystem::path& db)
{
    auto app = std::make_shared<state::AppState>();
    app->store = state::open_store(db.string()).value();
    for (std::uint8_t agent : {std::uint8_t{2}, std::uint8_t{10}}) {
        model::UsageRecord record;
        record.agent = AgentId{agent};
        record.t = 1000 + agent;
        record.input = 5;
        EXPECT_EQ(state::insert_record(*app->store, record).value(), state::Insertion::added);
        app->records.edit().push_back(record);
        app->offsets.insert_or_assign("/f" + std::to_string(agent), {40, AgentId{agent}});
    }
    return app;
}

std::vector<unsigned> agents_in_memory(state::AppState& app)
{
    std::vector<unsigned> agents;
    for (const auto& record : app.records)
        agents.push_back(model::agent_number(record.agent));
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

    api::CustomDiscoverOptions short_bound{std::chrono::milliseconds(100), held.job()};
    json late = body_json(api::discover_custom_sources(short_bound));
    EXPECT_EQ(late, (json{{"ok", true}, {"added", json::array()}, {"report", json::array()}, {"timed_out", true}}));

    // A second call while the run goes on waits for that run instead of starting one.
    api::CustomDiscoverOptions long_bound{std::chrono::seconds(20), held.job()};
    auto joined = std::async(std::launch::async, [&] { return body_json(api::discover_custom_sources(long_bound)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // time to join the held run
    held.release();
    json finished = joined.get();
    EXPECT_EQ(held.runs.load(), 1);
    EXPECT_EQ(finished["timed_out"], false);
    EXPECT_EQ(finished["report"], json(held.groups));
    EXPECT_EQ(finished["added"], (json{"[T3] Goose ← ~/.config/goose/a.jsonl (4 行)"}));

    // Once it ended, the next call starts a run of its own; a failed run counts as timed out.
    api::CustomDiscoverOptions failing{std::chrono::seconds(20), []() -> services::DiscoveryGroups { throw std::runtime_error("x"); }};
    EXPECT_EQ(body_json(api::discover_custom_sources(failing))["timed_out"], true);
}

TEST(CustomProbeRoute, FailedSearchAnswersItsReason)
{
    api::Request request;
    request.query = "name=acme";
    const json failed = {{"ok", false}, {"error", "the search failed"}};
    EXPECT_EQ(body_json(api::search_custom_source_by_name(
                  request, [](std::string_view) -> json { throw std::runtime_error("disk gone"); })),
              failed);
    EXPECT_EQ(body_json(api::search_custom_source_by_name(request, [](std::string_view) { return json(); })), failed);

    std::string searched;
    const json found = body_json(api::search_custom_source_by_name(request, [&](std::string_view name) {
        searched = name;
        return json{{"best", {{"path", "~/.acme"}}}};
    }));
    EXPECT_EQ(searched, "acme");
    EXPECT_EQ(found, (json{{"best", {{"path", "~/.acme"}}}, {"ok", true}}));
}

TEST(CustomRoutes, SavingKeepsWhatWasReadAndRemovingMovesTheLaterSources)
{
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    auto app = state_with_custom_data(dir / "v.db"); // a record and an offset of agents 2 and 10
    auto save = [&](const std::string& name, const std::string& folder) {
        test::write_file(dir / folder / "a.jsonl", test::usage_line + "\n");
        api::Request request;
        request.json_body = {{"name", name}, {"path", (dir / folder / "*.jsonl").string()}};
        return body_json(api::handle_api_custom_save(request, app));
    };

    // A refused check changes nothing.
    api::Request refused;
    refused.json_body = {{"name", "Logs"}, {"path", "relative/*.jsonl"}};
    EXPECT_EQ(body_json(api::handle_api_custom_save(refused, app))["ok"], false);

    // Adding sources, or saving one again in place, keeps every record and offset.
    for (const auto& [name, folder] : {std::pair{"First", "1"}, {"Second", "2"}, {"Third", "3"}, {"Second", "4"}})
        EXPECT_EQ(save(name, folder)["ok"], true) << name;
    app->offsets.insert_or_assign("/f11", {7, test::custom_agent(1)});
    app->offsets.insert_or_assign("/f12", {9, test::custom_agent(2)});
    EXPECT_EQ(agents_in_memory(*app), (std::vector<unsigned>{2, test::custom_number(0)}));
    EXPECT_EQ(state::load_records(*app->store).size(), 2u);
    EXPECT_EQ(app->offsets.size(), 4u);

    // Removing an id that no source has moves nothing either.
    api::Request remove;
    remove.json_body = {{"id", "nobody"}};
    EXPECT_EQ(body_json(api::handle_api_custom_remove(remove, app)), (json{{"ok", true}, {"removed", 0}}));
    EXPECT_EQ(app->offsets.size(), 4u);

    // Removing the second source drops its offset and moves the third's down to its id.
    remove.json_body = {{"id", "second"}};
    EXPECT_EQ(body_json(api::handle_api_custom_remove(remove, app)), (json{{"ok", true}, {"removed", 1}}));
    EXPECT_EQ(app->offsets.count("/f11"), 0u);
    EXPECT_EQ(app->offsets.at("/f12").agent, test::custom_agent(1));
    EXPECT_EQ(app->offsets.at("/f10").agent, test::custom_agent(0));
    EXPECT_EQ(app->offsets.at("/f2").agent, AgentId{2});
}

TEST(CustomRoutes, RemovalTheStoreCannotFollowIsUndone)
{
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    auto app = state_with_custom_data(dir / "v.db");
    model::CustomFile file;
    file.version = 1;
    for (const char* id : {"a", "b"})
        file.sources.push_back({id, id, true, "/x/*.jsonl", "", {}});
    ASSERT_FALSE(model::save_custom_file(file));
    ASSERT_EQ(test::StoreFile(dir / "v.db")
                  .exec("CREATE TRIGGER keep BEFORE DELETE ON records BEGIN SELECT RAISE(ABORT, 'kept'); END;"),
              "");
    api::Request remove;
    remove.json_body = {{"id", "a"}};
    json reply = body_json(api::handle_api_custom_remove(remove, app));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "cannot move the stored usage of the other sources: kept");
    EXPECT_EQ(model::load_custom_file(), file);
    EXPECT_EQ(agents_in_memory(*app), (std::vector<unsigned>{2, test::custom_number(0)}));
}
