/*
 * Tests the discovery scan, which walks a root folder for files that hold token usage lines,
 * samples each file's head and gathers the hits into named groups. Each group carries file, line
 * and byte counts, an example path and a sample of its usage. The cases cover the names given to
 * groups, the sample size, which files and folders the walk takes, its depth and budget, how
 * groups merge and sort, and roots that are private, missing, files, links or hold FIFOs and link
 * cycles. The two helpers read results where group order does not matter.
 */
#include "discover/candidate_scan.hpp"

#include "discover_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace veloxa::discover;
using veloxa::test::TempDir;
using veloxa::test::usage_line;
using veloxa::test::write_file;
using veloxa::test::write_usage_file;
namespace fs = std::filesystem;

namespace {

// Returns a pointer into `groups`, or null when no group has that name; the pointer stays valid
// only while the vector lives and is not changed.
const CandidateGroup* find_group(const std::vector<CandidateGroup>& groups, const std::string& name)
{
    for (const auto& g : groups)
        if (g.name == name)
            return &g;
    return nullptr;
}

// Sums the files of every group, for tests where only the count matters and not how the files were
// named or grouped.
std::uint64_t total_files(const std::vector<CandidateGroup>& groups)
{
    std::uint64_t files = 0;
    for (const auto& g : groups)
        files += g.files;
    return files;
}

} // namespace

TEST(CandidateScan, GroupNames)
{
    struct Case {
        const char* root;
        const char* path;
        const char* name;
    };
    // The expected names follow the first folder below the root and skip a leading "logs" folder
    // once. Only the last dot-separated piece of a reverse-domain folder is used. A file directly
    // under a plain root is named after its extension, and a dot-root with no subfolder is named
    // after the root. Names are cut to 24 bytes: "averyveryverylongfoldername" becomes
    // "Averyveryverylongfoldern".
    const Case cases[] = {
        {"/Users/u/.local/state", "/Users/u/.local/state/goose/logs/x.jsonl", "Goose"},
        {"/Users/u/.local/state", "/Users/u/.local/state/logs/agent/x.jsonl", "Agent"},
        {"/Users/u/.local/state", "/Users/u/.local/state/com.acme.Cli/x.log", "Cli"},
        {"/Users/u/.local/state", "/Users/u/.local/state/x.jsonl", "Jsonl"},
        {"/Users/u/.local/state", "/Users/u/.local/state/logs/x.jsonl", "Jsonl"},
        {"/Users/u/.local/state", "/Users/u/.local/state/logs/sessions/x.jsonl", "Sessions"}, // one step only
        {"/Users/u/.claude", "/Users/u/.claude/projects/p/a.jsonl", "Claude"},
        {"/Users/u/.qoder", "/Users/u/.qoder/x.jsonl", "Qoder"},
        {"/Users/u/..hidden", "/Users/u/..hidden/x.jsonl", "Hidden"},
        {"/Users/u/.éclair", "/Users/u/.éclair/x.jsonl", "Éclair"},
        {"/Users/u/.ßtool", "/Users/u/.ßtool/x.jsonl", "SStool"},
        {"/Users/u/...", "/Users/u/.../x.jsonl", "..."},
        {"/Users/u/.cache", "/Users/u/.cache/tool/x.jsonl", "Tool"},
        {"/Users/u/.config", "/Users/u/.config/data/acme/x.jsonl", "Acme"},
        {"/Users/u/.config", "/Users/u/.config/.hidden/x.jsonl", ".hidden"},
        {"/Users/u/logs", "/Users/u/logs/averyveryverylongfoldername-of-a-tool/x.json",
         "Averyveryverylongfoldern"},
        {"/Users/u/logs", "/Users/u/logs/élan/x.json", "élan"}, // only ASCII is upper-cased
        {"/", "/tool/x.jsonl", "Tool"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(candidate_group_name(c.root, c.path), c.name) << c.root << " " << c.path;
}

TEST(CandidateScan, SampleStopsAtTheReadSize)
{
    // 100 lines of 1,000 bytes: 65 whole lines fit into 64 KiB, the 66th is cut and does not parse.
    std::string line = R"({"usage":{"input_tokens":5,"output_tokens":1},"pad":")";
    // The prefix plus the padding plus the two closing bytes come to exactly 1000 bytes.
    line += std::string(1000 - line.size() - 2, 'x') + "\"}";
    ASSERT_EQ(line.size(), 1000u);
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += line + "\n";
    // Each line takes 1001 bytes with its line feed. 65 lines make 65065 bytes, which fit into
    // 65536, and 66 lines need 66066, so the 66th line is cut short by the sample limit.
    SampledLines sampled = count_usage_lines(std::string_view(text).substr(0, candidate_sample_bytes), "/x/a.jsonl", 0);
    EXPECT_EQ(sampled.lines, 65u);
    // The usage has no cache figure, so the sample reports 0 cached.
    EXPECT_EQ(sampled.sample, (nlohmann::json{{"cached", 0}, {"input", 5}, {"output", 1}}));

    // Empty pieces are skipped, a carriage return before the line feed is fine, bad lines do not count.
    SampledLines mixed = count_usage_lines(usage_line + "\r\n\n\nnot json\n{}\n" + usage_line, "/x/a.jsonl", 0);
    EXPECT_EQ(mixed.lines, 2u);
}

TEST(CandidateScan, WalkTakesOnlyRecentJsonLineFiles)
{
    TempDir home;
    fs::path root = home / ".tool";
    write_usage_file(root / "good.jsonl", 3);
    write_usage_file(root / "UPPER.JSONL", 1);
    write_usage_file(root / "mail.jsonl", 1);   // the name tests compare whole names
    write_usage_file(root / "x.csv", 4);
    write_usage_file(root / "noext", 4);
    write_usage_file(root / ".jsonl", 4);       // a leading dot is no extension
    write_file(root / "empty.jsonl", "");
    write_file(root / "array.json", "[" + usage_line + "]\n");
    write_file(root / "bom.jsonl", "\xEF\xBB\xBF" + usage_line + "\n");
    write_file(root / "blank.jsonl", " \t\r\n\f");
    write_file(root / "spaced.jsonl", "\n\n  " + usage_line + "\n");
    write_file(root / "nousage.jsonl", "{\"a\":1}\n");
    write_usage_file(root / "old.jsonl", 4);
    // The old file is aged by 121 and the recent one by 119, so the cutoff lies between those two
    // ages.
    veloxa::test::age_file(root / "old.jsonl", 121);
    write_usage_file(root / "recent.jsonl", 1);
    veloxa::test::age_file(root / "recent.jsonl", 119);
    for (const char* skipped : {"node_modules", "Caches", "Microsoft", "Google", "Mail", "com.apple.foo", ".git"})
        write_usage_file(root / skipped / "x.jsonl", 9);
    write_usage_file(root / "caches" / "x.jsonl", 1); // only "Caches" and "Cache" are skipped

    // The second argument is the budget that DepthAndBudget tests; 4000 is large enough to take
    // every folder here.
    auto groups = scan_dir_candidates(root.string(), 4000);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "Tool");
    EXPECT_EQ(groups[0].files, 6u); // good, UPPER, mail, spaced, recent, caches/x
    // The BOM, array, blank, no-usage, old, empty and wrong-name files add nothing, and the
    // skipped folders add none of their 9 lines.
    EXPECT_EQ(groups[0].lines, 3u + 1 + 1 + 1 + 1 + 1);
}

TEST(CandidateScan, DepthAndBudget)
{
    TempDir home;
    fs::path root = home / "apps";
    fs::path deep = root;
    // Each folder dN gets a file of N usage lines, so the line total shows which depths were read.
    for (int depth = 1; depth <= 7; ++depth) {
        deep /= "d" + std::to_string(depth);
        write_usage_file(deep / "x.jsonl", depth);
    }
    // Directories down to depth 6 are listed, so the files of d1..d6 count and d7's does not.
    auto groups = scan_dir_candidates(root.string(), 4000);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "D1");
    EXPECT_EQ(groups[0].lines, 1u + 2 + 3 + 4 + 5 + 6);

    // A budget of zero gives no groups at all.
    EXPECT_TRUE(scan_dir_candidates(root.string(), 0).empty());

    // The budget is tested only before a directory is taken: every file of the root is sampled.
    TempDir other;
    for (const char* name : {"a.jsonl", "b.jsonl", "c.jsonl"})
        write_usage_file(other / "logs" / name);
    write_usage_file(other / "logs" / "sub" / "d.jsonl");
    // With budgets 1 and 3, the three root files are still counted and sub/d.jsonl is left out; it
    // is only reached with a budget of 4.
    EXPECT_EQ(total_files(scan_dir_candidates((other / "logs").string(), 1)), 3u);
    EXPECT_EQ(total_files(scan_dir_candidates((other / "logs").string(), 3)), 3u);
    EXPECT_EQ(total_files(scan_dir_candidates((other / "logs").string(), 4)), 4u);
}

TEST(CandidateScan, GroupsMergeByNameAndSortByLines)
{
    TempDir home;
    fs::path root = home / "state";
    write_usage_file(root / "acme" / "a" / "one.jsonl", 2);
    write_usage_file(root / "acme" / "b" / "two.jsonl", 3);
    write_usage_file(root / "logs" / "zeta" / "z.log", 7);
    write_file(root / "other" / "o.txt", R"({"input":4,"output":2,"cached":1})" "\n");

    auto groups = scan_dir_candidates(root.string(), 4000);
    ASSERT_EQ(groups.size(), 3u);
    // Groups sort by line count, most first: Zeta has 7 lines, Acme 5 and Other 1.
    EXPECT_EQ(groups[0].name, "Zeta");
    EXPECT_EQ(groups[1].name, "Acme");
    // Both acme subfolders merge into one group, because the name comes from the first folder
    // below the root.
    const CandidateGroup* acme = find_group(groups, "Acme");
    EXPECT_EQ(acme->files, 2u);
    EXPECT_EQ(acme->lines, 5u);
    EXPECT_EQ(acme->bytes, fs::file_size(root / "acme/a/one.jsonl") + fs::file_size(root / "acme/b/two.jsonl"));
    // Either member file may serve as the example, so the test accepts both.
    EXPECT_TRUE(acme->example == (root / "acme/a/one.jsonl").string() ||
                acme->example == (root / "acme/b/two.jsonl").string());
    const CandidateGroup* other = find_group(groups, "Other");
    ASSERT_NE(other, nullptr);
    // A line with bare input, output and cached members also counts as usage, and its figures
    // become the sample.
    EXPECT_EQ(other->sample, (nlohmann::json{{"cached", 1}, {"input", 4}, {"output", 2}}));
}

TEST(CandidateScan, PrivacyRootsAndMissingRoots)
{
    TempDir home;
    write_usage_file(home / "Library" / "Mail" / "V10" / "x.jsonl");
    // A root inside Library/Mail yields nothing, even though it holds a valid usage file.
    EXPECT_TRUE(scan_dir_candidates((home / "Library" / "Mail").string(), 4000).empty());
    EXPECT_TRUE(scan_dir_candidates((home / "missing").string(), 4000).empty());
    write_usage_file(home / "file.jsonl");
    EXPECT_TRUE(scan_dir_candidates((home / "file.jsonl").string(), 4000).empty());
}

TEST(CandidateScan, FifosLinksAndCyclesNeverHang)
{
    TempDir home;
    fs::path root = home / ".tool";
    write_usage_file(root / "real.jsonl", 2);
    // The FIFO has a usage name; if the walk opened it for reading, the open would block with no
    // writer.
    ASSERT_EQ(::mkfifo((root / "pipe.jsonl").c_str(), 0600), 0);
    fs::create_symlink(root / "pipe.jsonl", root / "pipe-link.jsonl");
    fs::create_symlink(root, root / "loop.jsonl");       // a link to a folder with a usage name
    fs::create_symlink(root, root / "loop");             // a folder link is never followed
    fs::create_symlink(root / "real.jsonl", root / "alias.jsonl");

    auto groups = scan_dir_candidates(root.string(), 4000);
    ASSERT_EQ(groups.size(), 1u);
    // The link to the FIFO and the folder links named loop.jsonl and loop add nothing, while the
    // alias of real.jsonl counts, so the 2 lines are counted twice.
    EXPECT_EQ(groups[0].files, 2u); // real.jsonl and its link
    EXPECT_EQ(groups[0].lines, 4u);

    // A root that is itself a link to a folder is followed.
    fs::create_symlink(root, home / ".linked");
    auto linked = scan_dir_candidates((home / ".linked").string(), 4000);
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].name, "Linked");
}
