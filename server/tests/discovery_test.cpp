/*
 * Tests source discovery: how tool names become ids, how example paths become glob patterns, and
 * how added groups are printed. It also covers how discover_sources and the start, add and finish
 * run calls tier groups, mark them claimed or added, and save new sources. Each test builds a
 * DiscoveryHome, writes usage files and, where needed, registry or sources JSON, then checks the
 * returned groups and the saved CustomFile. Report mode never writes. Apply mode saves at finish,
 * merging with whatever the file holds at that moment, and a failed or refused save leaves every
 * group reported as not added.
 */
#include "discover/discovery.hpp"

#include "model/custom_sources.hpp"
#include "discover_fixture.hpp"

#include <gtest/gtest.h>

using namespace veloxa::discover;
using veloxa::model::CustomFile;
using veloxa::model::CustomSource;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using veloxa::test::write_file;
using veloxa::test::write_usage_file;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An isolated home with its overlay registry, its custom sources and what was saved to them.
struct DiscoveryHome : veloxa::test::IsolatedHome {
    // The overlay registry lists tools by name with optional root paths. The test at 141 uses one
    // tool with a root and one without.
    void registry(const std::string& text) { write_file(dir / ".veloxa/registry.json", text); }
    void sources(const std::string& text) { write_file(dir / ".veloxa/sources.json", text); }
    // Reads back the file that sources() writes, so a test can compare what a run saved.
    CustomFile saved() const { return veloxa::model::load_custom_file(); }
};

// Returns the first group whose member equals value, or null if there is none. The pointer refers
// into groups and is valid only while that vector lives unchanged.
const json* find_by(const std::vector<json>& groups, const char* key, const std::string& value)
{
    for (const auto& g : groups)
        if (g[key] == value)
            return &g;
    return nullptr;
}

} // namespace

TEST(Discovery, SourceIdsAndPatterns)
{
    EXPECT_EQ(discovered_source_id("Foo Bar"), "foo-bar");
    // Each of the space, slash and space becomes its own dash, so three dashes remain between the
    // words.
    EXPECT_EQ(discovered_source_id("Factory / Droid"), "factory---droid");
    // A name with no ASCII letters or digits gives an empty id. Such a group cannot be added; see
    // the check at 181.
    EXPECT_EQ(discovered_source_id("通义灵码"), "");
    // The non-ASCII letter leaves nothing, and the dashes at both ends are trimmed, so only "b" is
    // left.
    EXPECT_EQ(discovered_source_id("--ÄB--"), "b");

    // With HOME set to /Users/u, paths under it are written with a leading "~".
    ScopedEnv home("HOME", "/Users/u");
    struct Case {
        const char* example;
        const char* pattern;
    };
    // Worked examples. A trailing digit run becomes "*", and the separator before it goes too:
    // "llm_request.20250101" becomes "llm_request*", and "trace-12." becomes "trace*". A name made
    // only of digits, or "main" under a logs folder, becomes "*". The same "main" under data is
    // kept, as are README and ".7".
    const Case cases[] = {
        {"/Users/u/.local/state/goose/logs/llm_request.20250101.jsonl", "~/.local/state/goose/logs/llm_request*.jsonl"},
        {"/Users/u/x/session-2024-01-01.jsonl", "~/x/session-2024-01*.jsonl"},
        {"/Users/u/x/run7.log", "~/x/run*.log"},
        {"/Users/u/app/logs/main.jsonl", "~/app/logs/*.jsonl"},
        {"/Users/u/app/data/main.jsonl", "~/app/data/main.jsonl"},
        {"/Users/u/app/logs/2024.jsonl", "~/app/logs/*.jsonl"},
        {"/Users/u/app/Sessions/a_.json", "~/app/Sessions/a*.json"},
        {"/Users/u/app/Sessions/7.json", "~/app/Sessions/*.json"},
        {"/Users/u/app/logs/README", "~/app/logs/README"},
        {"/Users/u/app/logs/.7", "~/app/logs/.7"},
        {"/Users/u/app/x/trace-12.", "~/app/x/trace*"},
        // The "~" form only at a "/" boundary: ~by/... would never expand again.
        {"/Users/ubby/logs/a.jsonl", "/Users/ubby/logs/*.jsonl"},
        {"/opt/tool/run1.log", "/opt/tool/run*.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discovered_source_pattern(c.example), c.pattern) << c.example;
}

TEST(Discovery, AddedSourceLines)
{
    // These are a well-formed added group, a group not added, an added group with wrong member
    // types, a group whose "added" is a string, and an entry that is not an object.
    std::vector<json> groups = {
        json{{"tier", 3}, {"name", "Goose"}, {"path", "~/.local/state/goose/logs/a.jsonl"}, {"lines", 42}, {"added", true}},
        json{{"tier", 1}, {"name", "Other"}, {"path", "~/x"}, {"lines", 1}, {"added", false}},
        json{{"name", 5}, {"added", true}},
        json{{"tier", 2}, {"added", "true"}},
        json::array({1}),
    };
    // Only entries whose "added" is the boolean true are printed. Missing or non-string members
    // print as null, an empty string, or 0 lines, as in the second line.
    EXPECT_EQ(format_added_source_lines(groups),
              (std::vector<std::string>{"[T3] Goose ← ~/.local/state/goose/logs/a.jsonl (42 行)", "[Tnull]  ←  (0 行)"}));
}

TEST(Discovery, ThreeTiersClaimAddAndReportOnce)
{
    DiscoveryHome h;
    // Files under the Codex sessions folder are claimed by the built-in Codex source, so they are
    // reported but not added.
    write_usage_file(h.dir / ".codex/sessions/2026/01/01/rollout-1.jsonl", 2); // tier 1, claimed by Codex
    write_usage_file(h.dir / "foo-data/alpha/a.jsonl", 3);                     // tier 1, two groups of one entry
    write_usage_file(h.dir / "foo-data/beta/b.jsonl", 1);
    write_usage_file(h.dir / ".config/zeta-tool/logs/x.jsonl", 4);             // tier 2 by the dashed name
    write_usage_file(h.dir / ".local/state/goose/logs/llm_request.20250101.jsonl", 5); // tier 1; tier 3 sees it again
    write_usage_file(h.dir / ".local/share/newtool/run7.log", 6);              // tier 3
    write_usage_file(h.dir / ".lingma/x.jsonl", 1);                            // a name without an id
    // Foo Bar's root holds two subfolders, giving the Alpha and Beta groups. Zeta Tool has no
    // paths and is found by its dashed name under .config.
    h.registry(R"({"sources":[{"name":"Foo Bar","paths":["~/foo-data"]},{"name":"Zeta Tool"}]})");

    std::vector<json> groups = discover_sources(DiscoveryMode::apply);

    const json* codex = find_by(groups, "name", "Codex");
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ((*codex)["tier"], 1);
    EXPECT_EQ((*codex)["claimed_by"], "Codex");
    EXPECT_EQ((*codex)["added"], false);

    // Groups under a registry root are named after their subfolder, capitalised.
    const json* alpha = find_by(groups, "group", "Alpha");
    const json* beta = find_by(groups, "group", "Beta");
    ASSERT_TRUE(alpha && beta);
    EXPECT_EQ((*alpha)["name"], "Foo Bar");
    EXPECT_EQ((*alpha)["added"], true);
    EXPECT_EQ((*alpha)["claimed_by"], nullptr);
    EXPECT_EQ((*alpha)["path"], "~/foo-data/alpha/a.jsonl");
    EXPECT_EQ((*beta)["added"], false); // the id foo-bar exists by now

    const json* zeta = find_by(groups, "name", "Zeta Tool");
    ASSERT_NE(zeta, nullptr);
    EXPECT_EQ((*zeta)["tier"], 2);
    EXPECT_EQ((*zeta)["group"], "Zeta Tool");
    EXPECT_EQ((*zeta)["lines"], 4);
    EXPECT_EQ((*zeta)["path"], "~/.config/zeta-tool/logs/x.jsonl");
    EXPECT_EQ((*zeta)["added"], true);

    // The goose file is found both in tier 1 and in tier 3. Counting rows by its path shows it is
    // reported only once.
    std::size_t goose_reports = 0;
    for (const auto& g : groups)
        goose_reports += g["path"] == "~/.local/state/goose/logs/llm_request.20250101.jsonl" ? 1 : 0;
    EXPECT_EQ(goose_reports, 1u);
    const json* goose = find_by(groups, "name", "Goose");
    ASSERT_NE(goose, nullptr);
    EXPECT_EQ((*goose)["tier"], 1);

    const json* newtool = find_by(groups, "name", "Newtool");
    ASSERT_NE(newtool, nullptr);
    EXPECT_EQ((*newtool)["tier"], 3);
    EXPECT_EQ((*newtool)["added"], true);

    // This tool's name yields no id, as shown at 90, so the group stays unadded even in apply
    // mode.
    const json* lingma = find_by(groups, "name", "通义灵码");
    ASSERT_NE(lingma, nullptr);
    EXPECT_EQ((*lingma)["added"], false);

    CustomFile file = h.saved();
    EXPECT_EQ(file.version, 1u);
    std::vector<std::string> ids;
    for (const auto& s : file.sources)
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"goose", "foo-bar", "zeta-tool", "newtool"})); // registry order
    // "discovered" records exactly the ids this run added, in the same order.
    EXPECT_EQ(file.discovered, ids);
    EXPECT_EQ(file.sources[0].path, "~/.local/state/goose/logs/llm_request*.jsonl");
    // The registry group keeps its file's own path instead of a pattern, is enabled, and uses the
    // jsonl-usage format.
    EXPECT_EQ(file.sources[1], (CustomSource{"foo-bar", "Foo Bar", true, "~/foo-data/alpha/a.jsonl", "jsonl-usage", {}}));
    EXPECT_EQ(file.sources[2].path, "~/.config/zeta-tool/logs/*.jsonl");
    EXPECT_EQ(file.sources[3].path, "~/.local/share/newtool/run*.log");

    // A second run finds the same groups under the new sources' roots: nothing is added again.
    std::vector<json> again = discover_sources(DiscoveryMode::apply);
    // No group is marked added on the second run, so no lines are printed.
    EXPECT_TRUE(format_added_source_lines(again).empty());
    const json* newtool_again = find_by(again, "name", "Newtool");
    ASSERT_NE(newtool_again, nullptr);
    // The source saved by the first run now claims its own files.
    EXPECT_EQ((*newtool_again)["claimed_by"], "Newtool");
    // The second run leaves the saved file unchanged.
    EXPECT_EQ(h.saved(), file);
}

TEST(Discovery, ReportModeAndRemovedIdsNeverWrite)
{
    DiscoveryHome h;
    write_usage_file(h.dir / ".local/share/newtool/run7.log", 2);
    write_usage_file(h.dir / ".local/share/other/x.jsonl", 1);

    // Report mode finds both tier-3 groups but adds neither.
    std::vector<json> report = discover_sources(DiscoveryMode::report);
    ASSERT_EQ(report.size(), 2u);
    for (const auto& g : report)
        EXPECT_EQ(g["added"], false);
    // The run created no sources file at all.
    EXPECT_FALSE(fs::exists(h.dir / ".veloxa/sources.json"));

    // An id listed under "removed" is not added again, and the removed list survives the save.
    h.sources(R"({"sources":[],"removed":["newtool"]})");
    std::vector<json> applied = discover_sources(DiscoveryMode::apply);
    EXPECT_EQ(format_added_source_lines(applied), (std::vector<std::string>{"[T3] Other ← ~/.local/share/other/x.jsonl (1 行)"}));
    CustomFile file = h.saved();
    ASSERT_EQ(file.sources.size(), 1u);
    EXPECT_EQ(file.sources[0].id, "other");
    EXPECT_EQ(file.removed, (std::vector<std::string>{"newtool"}));
}

TEST(Discovery, SaveKeepsSourcesWrittenDuringTheRun)
{
    DiscoveryHome h;
    h.sources(R"({"sources":[{"id":"first","name":"First","path":"~/first/*.jsonl"}]})");
    // The run reads the sources file here, but the save at finish works from the file as it is
    // then.
    DiscoveryRun run = start_discovery_run();
    add_discovered_group(DiscoveryMode::apply, run, {"New One", "G", 1, 3, 10, nullptr, "~/new/a.jsonl", 3});
    add_discovered_group(DiscoveryMode::apply, run, {"Taken", "G", 1, 3, 10, nullptr, "~/taken/a.jsonl", 3});

    // Meanwhile the user saves a source of their own, and one with the id this run is about to add.
    h.sources(R"({"sources":[{"id":"first","name":"First","path":"~/first/*.jsonl"},
                            {"id":"mine","name":"Mine","path":"~/mine/*.jsonl"},
                            {"id":"taken","name":"Taken by hand","path":"~/t/*.jsonl"}]})");
    // Finishing rereads the file: "taken" now exists, so that group is not added. new-one is
    // appended after the hand-saved entries.
    std::vector<json> groups = finish_discovery_run(DiscoveryMode::apply, run);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]["added"], true);
    EXPECT_EQ(groups[1]["added"], false);
    std::vector<std::string> ids;
    for (const auto& s : h.saved().sources)
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "mine", "taken", "new-one"}));
    EXPECT_EQ(h.saved().discovered, (std::vector<std::string>{"new-one"}));
}

TEST(Discovery, FailedOrRefusedSaveReportsNothingAdded)
{
    {
        DiscoveryHome h;
        // A plain file where the .veloxa folder should be makes writing sources.json fail with
        // "Not a directory".
        write_file(h.dir / ".veloxa", "a file where the folder should be");
        DiscoveryRun run = start_discovery_run();
        add_discovered_group(DiscoveryMode::apply, run, {"Tool", "G", 1, 3, 10, nullptr, "~/tool/a.jsonl", 3});
        testing::internal::CaptureStderr();
        std::vector<json> groups = finish_discovery_run(DiscoveryMode::apply, run);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(groups[0]["added"], false);
        EXPECT_TRUE(err.starts_with("discovery: cannot write config " + (h.dir / ".veloxa/sources.json").string() +
                                    ": Not a directory")) << err;
        // The failure is reported on exactly one stderr line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    {
        // A sources file that cannot be read back is never overwritten.
        DiscoveryHome h;
        // Unparseable JSON makes the save refuse, and the file at 279 keeps its bytes.
        h.sources("{\"sources\": [ broken");
        DiscoveryRun run = start_discovery_run();
        add_discovered_group(DiscoveryMode::apply, run, {"Tool", "G", 1, 3, 10, nullptr, "~/tool/a.jsonl", 3});
        testing::internal::CaptureStderr();
        std::vector<json> groups = finish_discovery_run(DiscoveryMode::apply, run);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(groups[0]["added"], false);
        EXPECT_NE(err.find("sources.json cannot be read (not a valid sources file), so the discovered sources "
                           "were not saved"),
                  std::string::npos)
            << err;
        EXPECT_EQ(veloxa::test::read_file(h.dir / ".veloxa/sources.json"), "{\"sources\": [ broken");
    }
}

TEST(Discovery, SeenPathsIgnoreCaseAndClaimsFollowTheRun)
{
    DiscoveryHome h;
    DiscoveryRun run = start_discovery_run();
    add_discovered_group(DiscoveryMode::report, run, {"A", "G", 1, 1, 1, nullptr, "~/Logs/A.jsonl", 1});
    // Paths are compared without regard to case, so B names the same file as A and is dropped.
    add_discovered_group(DiscoveryMode::report, run, {"B", "G", 1, 1, 1, nullptr, "~/logs/a.jsonl", 3}); // same file
    add_discovered_group(DiscoveryMode::report, run, {"C", "G", 1, 1, 1, nullptr, "~/Logs/A.jsonl.1", 3});
    add_discovered_group(DiscoveryMode::report, run, {"D", "G", 1, 1, 1, nullptr, "~/.claude/projects/p/x.jsonl", 1});
    // Only A, C and D remain, in the order they were added.
    ASSERT_EQ(run.result.size(), 3u);
    EXPECT_EQ(run.result[0]["claimed_by"], nullptr);
    EXPECT_EQ(run.result[1]["name"], "C");
    // C's path has A's path as a prefix, so A claims it.
    EXPECT_EQ(run.result[1]["claimed_by"], "A"); // the earlier find's own path is a prefix
    // Paths under .claude/projects are claimed by the built-in Claude Code source.
    EXPECT_EQ(run.result[2]["claimed_by"], "Claude Code");
    // The first spelling of a path seen twice is the one kept.
    EXPECT_EQ(run.result[0]["path"], "~/Logs/A.jsonl");
}
