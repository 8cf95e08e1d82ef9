/*
 * Tests content_scan_budget and content_scan. content_scan walks folders under HOME for files of
 * usage lines and returns one JSON group per tool folder. Each group carries its location, an
 * example path, line and byte counts, a sample of figures, and whether a known reader already
 * covers it. ContentHome points HOME and CODEX_HOME into a temporary directory and clears
 * CLAUDE_CONFIG_DIR while a test runs.
 */
#include "discover/content_scan.hpp"

#include "discover_fixture.hpp"

#include <gtest/gtest.h>

using namespace veloxa::discover;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using veloxa::test::write_file;
using veloxa::test::write_usage_file;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Members are built in declaration order, so the directory exists before HOME names it. Pointing
// CODEX_HOME inside it is what lets that folder be reported as covered.
struct ContentHome {
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv codex{"CODEX_HOME", (dir / ".config/codex").string()};
    ScopedEnv claude{"CLAUDE_CONFIG_DIR", std::nullopt};
};

// A linear search by the "group" key, giving nullptr when no group has that name.
const json* find_group(const std::vector<json>& groups, const std::string& name)
{
    for (const auto& g : groups)
        if (g["group"] == name)
            return &g;
    return nullptr;
}

} // namespace

TEST(ContentScan, BudgetSharesFortyThousandFiles)
{
    // The budget is 40000 divided by the count, rounded down, but never below 3000. So 13 gives
    // 3076, 14 would give 2857 and gets 3000, and 0 gives all 40000 instead of dividing.
    EXPECT_EQ(content_scan_budget(6), 6666u);
    EXPECT_EQ(content_scan_budget(13), 3076u);
    EXPECT_EQ(content_scan_budget(14), 3000u);
    EXPECT_EQ(content_scan_budget(0), 40000u);
}

TEST(ContentScan, FixedRootsMarkKnownGroupsCovered)
{
    ContentHome h;
    write_usage_file(h.dir / ".local/state/goose/logs/llm_request.1.jsonl", 3);
    write_usage_file(h.dir / ".config/codex/sessions/2026/01/01/rollout-x.jsonl", 2);
    write_usage_file(h.dir / "Library/Application Support/Acme/logs/a.log", 1);
    write_usage_file(h.dir / ".hidden-tool/x.jsonl", 9); // not a fixed root
    write_usage_file(h.dir / ".cache/lm/x.jsonl", 4);

    // Normal mode walks only fixed roots, so ".hidden-tool" yields no group. Each group is named
    // after the folder just below its root, with the first letter raised.
    std::vector<json> groups = content_scan(ScanMode::normal);
    ASSERT_EQ(groups.size(), 4u);
    // Lm's four lines put it ahead of Goose's three.
    EXPECT_EQ(groups[0]["group"], "Lm");
    EXPECT_EQ(groups[0]["location"], "~/.cache");
    EXPECT_EQ(groups[0]["example"], "~/.cache/lm/x.jsonl");
    EXPECT_EQ(groups[0]["lines"], 4);
    EXPECT_EQ(groups[0]["covered"], false);
    EXPECT_EQ(groups[1]["group"], "Goose");
    const json* codex = find_group(groups, "Codex");
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ((*codex)["covered"], true);
    EXPECT_EQ((*codex)["location"], "~/.config");
    const json* acme = find_group(groups, "Acme");
    ASSERT_NE(acme, nullptr);
    EXPECT_EQ((*acme)["location"], "~/Library/Application Support");
    EXPECT_EQ((*acme)["bytes"], fs::file_size(h.dir / "Library/Application Support/Acme/logs/a.log"));
    EXPECT_EQ((*acme)["sample"], (json{{"cached", 0}, {"input", 5}, {"output", 1}}));
}

TEST(ContentScan, BlindAddsHiddenFoldersAndReportsEachFileOnce)
{
    ContentHome h;
    write_usage_file(h.dir / ".local/share/tool/x.jsonl", 2);
    write_usage_file(h.dir / ".config/codex/sessions/a.jsonl", 1);
    write_usage_file(h.dir / ".hidden-tool/x.jsonl", 5);
    write_usage_file(h.dir / ".git/x.jsonl", 7);
    write_usage_file(h.dir / ".npm/x.jsonl", 7);
    write_usage_file(h.dir / ".veloxa/x.jsonl", 7);
    write_usage_file(h.dir / ".ssh/x.jsonl", 7);
    write_file(h.dir / ".zshrc", "x");
    fs::create_symlink(h.dir / ".hidden-tool", h.dir / ".linked-tool");

    // Blind mode adds home's hidden folders. Yet the seven-line files under ".git", ".npm",
    // ".veloxa" and ".ssh" must not appear, and ".zshrc" is a file, not a folder. Every group
    // reports covered false here, the codex folder's included.
    std::vector<json> groups = content_scan(ScanMode::blind);
    std::vector<std::string> locations;
    for (const auto& g : groups) {
        locations.push_back(g["location"]);
        EXPECT_EQ(g["covered"], false);
        EXPECT_NE(g["lines"], 7);
    }
    // ~/.local sorts before ~/.local/share, so its groups carry "~/.local" and the copies are passed over.
    const json* tool = find_group(groups, "Share");
    ASSERT_NE(tool, nullptr) << json(groups).dump();
    EXPECT_EQ((*tool)["location"], "~/.local");
    EXPECT_EQ((*tool)["example"], "~/.local/share/tool/x.jsonl");
    const json* hidden = find_group(groups, "Hidden-tool");
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ((*hidden)["location"], "~/.hidden-tool");
    const json* linked = find_group(groups, "Linked-tool"); // the same files through a link are other paths
    ASSERT_NE(linked, nullptr);
    ASSERT_EQ(groups.size(), 4u) << json(groups).dump();
    // Hidden-tool and its link both hold five lines, the most of any group, so one of them leads.
    EXPECT_EQ(groups[0]["lines"], 5);
}
