// Agent ids are 8 bits wide, so custom sources at position 246 and later have none. Every part of the server
// gives them the same answer: no agent id, never read, and no writer adds another one.
#include "api/custom_routes.hpp"
#include "services/probe_by_name.hpp"
#include "services/scan_job.hpp"
#include "api/sources_report.hpp"
#include "model/custom_sources.hpp"
#include "discover/discovery.hpp"
#include "discover_fixture.hpp"
#include "ingest/transcript_reader.hpp"
#include "state/app_state.hpp"
#include "state/store/store.hpp"

#include <gtest/gtest.h>

using veloxa::model::AgentId;

using namespace veloxa;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t full = model::max_custom_sources;

// A home whose sources file holds `count` sources, each reading its own folder of one usage line; the
// last one shares the id of the first, which a reader must not take as leave to read it.
struct CrowdedHome {
    test::IsolatedHome home;
    fs::path h = home.dir.path();
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();

    explicit CrowdedHome(std::size_t count)
    {
        app->store = state::open_store(":memory:").value();
        model::CustomFile file;
        for (std::size_t i = 0; i < count; ++i) {
            std::string name = "s" + std::to_string(i);
            test::write_usage_file(h / "data" / name / "a.jsonl");
            file.sources.push_back({i + 1 == count ? "s0" : name, name, true, "~/data/" + name + "/*.jsonl", "", {}});
        }
        EXPECT_FALSE(model::save_custom_file(file));
        // Files of WorkBuddy and Codex, the ids a wrapped position would borrow.
        app->offsets.insert_or_assign("/w.jsonl", {30, AgentId{0}});
        app->offsets.insert_or_assign("/c.jsonl", {40, AgentId{1}});
    }
};

json body_of(const api::Response& response) { return json::parse(response.body); }

} // namespace

TEST(SourcesPastTheLastAgentId, ReportsGiveThemNoIdAndNoCounts)
{
    CrowdedHome crowded(full + 2);
    const json listed = body_of(api::handle_api_custom_list({}, crowded.app))["sources"];
    const json report = api::sources_report(*crowded.app)["sources"];
    ASSERT_EQ(listed.size(), full + 2);
    ASSERT_EQ(report.size(), model::builtin_agent_count + full + 2);
    EXPECT_EQ(listed[full - 1]["agent"], 255);
    EXPECT_EQ(report[model::builtin_agent_count + full - 1]["agent"], 255);
    for (std::size_t k : {full, full + 1}) {
        const json& row = listed[k];
        const json& reported = report[model::builtin_agent_count + k];
        EXPECT_EQ(row["agent"], nullptr) << k;
        EXPECT_EQ(row["files"], 0) << k;
        EXPECT_EQ(reported["agent"], nullptr) << k;
        EXPECT_EQ(reported["files"], 0) << k;
        EXPECT_EQ(reported["parseable"], false) << k;
    }
}

TEST(SourcesPastTheLastAgentId, ReaderNeverReadsThem)
{
    CrowdedHome crowded(full + 2);
    model::OffsetMap offsets;
    model::CarriedMetaMap meta;
    model::SeenIds seen;
    std::atomic<std::uint64_t> write_ago{0};
    model::ProjectRoots roots;
    ingest::ScanOutput output = ingest::scan_jsonl_sources({offsets, meta, seen, roots}, write_ago);
    ingest::apply_offsets(offsets, output);
    EXPECT_EQ(output.records.size(), full);
    for (const model::UsageRecord& record : output.records)
        EXPECT_TRUE(model::is_custom(record.agent));
    const std::string past = (crowded.h / "data").string();
    EXPECT_EQ(offsets.count(past + "/s" + std::to_string(full) + "/a.jsonl"), 0u);
    EXPECT_EQ(offsets.count(past + "/s" + std::to_string(full + 1) + "/a.jsonl"), 0u);
}

TEST(SourcesPastTheLastAgentId, WritersAddNoneBeyondTheLast)
{
    CrowdedHome crowded(full);
    test::write_usage_file(crowded.h / "logs/a.jsonl");
    const std::string full_error(model::custom_sources_full_error());

    api::Request save;
    save.json_body = {{"name", "Logs"}, {"path", (crowded.h / "logs/*.jsonl").string()}};
    EXPECT_EQ(body_of(api::handle_api_custom_save(save, crowded.app)), (json{{"ok", false}, {"error", full_error}}));
    save.json_body["id"] = "s3"; // an existing id is replaced in its place
    EXPECT_EQ(body_of(api::handle_api_custom_save(save, crowded.app))["ok"], true);

    services::ProbeByNameSteps steps{
        [&](std::string_view) { return json{{"best", {{"path", (crowded.h / "other/b.jsonl").string()}}}}; }};
    EXPECT_EQ(services::probe_named_source({{"name", "Zork"}}, steps), (json{{"ok", false}, {"error", full_error}}));

    // Discovery finds a new tool, says why it is not added, and the scan log says so too.
    test::write_usage_file(crowded.h / ".local/share/newtool/run7.log", 2);
    std::vector<json> groups = discover::discover_sources(discover::DiscoveryMode::apply);
    auto newtool = std::find_if(groups.begin(), groups.end(), [](const json& g) { return g["name"] == "Newtool"; });
    ASSERT_NE(newtool, groups.end());
    EXPECT_EQ((*newtool)["added"], false);
    EXPECT_EQ((*newtool)["no_agent_id"], true);
    EXPECT_EQ(services::scan_group_line(*newtool), "   · T3 Newtool：1 个文件 / 2 行可解析（未收录：已有 246 个自定义数据源，没有可用的编号）");
    EXPECT_TRUE(discover::format_added_source_lines(groups).empty());

    EXPECT_EQ(model::load_custom_file().sources.size(), full);
}
