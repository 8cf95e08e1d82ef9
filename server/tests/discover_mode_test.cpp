// Runs the real veloxa-server with --discover on a small home and compares what it prints byte for byte.
#include "main/discover_mode.hpp"

#include "discover_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using veloxa::test::TempDir;
using veloxa::test::write_usage_file;

// status stays -1 until the child's exit has been collected.
struct ModeRun {
    int status = -1;
    std::string out;
};

// `veloxa-server --discover` with `extra` arguments, HOME in `home`, no desktop entries of the machine
// and no other environment.
ModeRun run_discover(const fs::path& home, std::vector<std::string> extra)
{
    // The output file is inside the home and is removed after reading, so the next run on the same
    // home finds only the fixture's files.
    fs::path out_file = home / "stdout.txt";
    std::string home_var = "HOME=" + home.string();
    // This folder is never created, so no system data folder is searched.
    std::string data_dirs = "XDG_DATA_DIRS=" + (home / "no-system-data").string();
    std::vector<std::string> args = {VELOXA_SERVER_BIN, "--discover"};
    args.insert(args.end(), extra.begin(), extra.end());
    // In the child, the copies of args, home_var and data_dirs stay valid until execve, so
    // pointers into them can form argv and envp.
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The server's environment holds only HOME and XDG_DATA_DIRS.
        char* envp[] = {home_var.data(), data_dirs.data(), nullptr};
        ::execve(VELOXA_SERVER_BIN, argv.data(), envp);
        ::_exit(127);
    }
    ModeRun run;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // A normal exit gives its code. A signal gives 128 plus its number, so SIGKILL (9) would give
    // 137.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.out = veloxa::test::read_file(out_file);
    fs::remove(out_file);
    return run;
}

// One new tool under ~/.local/share (2 lines, 94 bytes) and one Codex transcript (1 line, 47 bytes).
struct DiscoverHome {
    TempDir dir;
    // h is the home path as text, used to build the absolute prefixes expected in the JSON report.
    std::string h = dir.path().string();
    DiscoverHome()
    {
        // usage_line is 46 characters plus a newline, so two lines make 94 bytes and the single
        // Codex line makes 47.
        write_usage_file(dir / ".local/share/newtool/run7.log", 2);
        write_usage_file(dir / ".codex/sessions/2026/01/01/rollout-1.jsonl", 1);
    }
};

} // namespace

TEST(DiscoverMode, GroupLineLayout)
{
    using veloxa::main::discover_group_line;
    // "T2 Foo" plus 18 spaces fills 24 columns. 2500000 bytes prints as 2.5 MB, and the path
    // column "~/x" is padded to 9 columns. With no claimed_by the row ends in the marker for a new
    // group.
    nlohmann::json foo = {{"tier", 2}, {"name", "Foo"}, {"files", 3}, {"lines", 120}, {"bytes", 2500000}, {"path", "~/x"}};
    EXPECT_EQ(discover_group_line(foo), "  T2 Foo" + std::string(18, ' ') + " files=3    lines=120        2.5 MB  ~/x" +
                                            std::string(6, ' ') + " 新增 → ");
    // A claimed_by value replaces that marker with the claiming tool's name.
    foo["claimed_by"] = "Codex";
    EXPECT_TRUE(discover_group_line(foo).ends_with(" 已由 Codex"));

    // Widths count characters; longer values push the rest to the right; bytes round to one digit.
    nlohmann::json wide = {{"group", "通义灵码"}, {"bytes", 1250000}, {"location", "~/Library/Logs"}, {"tier", nullptr}};
    EXPECT_EQ(discover_group_line(wide), "  通义灵码" + std::string(20, ' ') + " files=0    lines=0          1.2 MB  "
                                         "~/Library/Logs 新增 → ");
    // Values of the wrong type fall back: a text tier gives T0, a numeric name gives an empty
    // name, and a negative files or fractional lines gives 0. 99950000 bytes prints as 100.0.
    nlohmann::json odd = {{"tier", "x"}, {"name", 4}, {"files", -1}, {"lines", 1.5}, {"bytes", 99950000}};
    EXPECT_EQ(discover_group_line(odd), "  T0" + std::string(22, ' ') + " files=0    lines=0        100.0 MB  " +
                                        std::string(9, ' ') + " 新增 → ");
    // A line break in a folder name stays on the group's own row, escaped as in the log.
    nlohmann::json broken = {{"tier", 3}, {"name", "New\ntool"}, {"path", "~/.local/share/new\ntool/a\r.log"},
                             {"claimed_by", "x\ty"}};
    EXPECT_EQ(discover_group_line(broken), "  T3 New\\x0atool" + std::string(10, ' ') +
                                               " files=0    lines=0          0.0 MB  "
                                               "~/.local/share/new\\x0atool/a\\x0d.log 已由 x\\x09y");
    // A value that is not an object gets every default: no tier, an empty name, zero counts and an
    // empty path column.
    EXPECT_EQ(discover_group_line(nlohmann::json::array()), "  " + std::string(24, ' ') +
                                                                " files=0    lines=0          0.0 MB  " +
                                                                std::string(9, ' ') + " 新增 → ");
}

TEST(DiscoverMode, TextReports)
{
    DiscoverHome home;
    ModeRun plain = run_discover(home.dir.path(), {});
    EXPECT_EQ(plain.status, 0);
    // The Codex transcript is claimed by the Codex source. The file under ~/.local/share is new
    // and named after its folder.
    EXPECT_EQ(plain.out, "discover: 2 group(s) parsed usage\n"
                         "  T1 Codex                 files=1    lines=1          0.0 MB  "
                         "~/.codex/sessions/2026/01/01/rollout-1.jsonl 已由 Codex\n"
                         "  T3 Newtool               files=1    lines=2          0.0 MB  "
                         "~/.local/share/newtool/run7.log 新增 → \n");
    EXPECT_FALSE(fs::exists(home.dir / ".veloxa")); // nothing is added or stored

    ModeRun blind = run_discover(home.dir.path(), {"--blind"});
    // Blind mode groups by top-level folder under the home and shows that folder as the location,
    // with no tier and nothing claimed.
    EXPECT_EQ(blind.out, "discover (blind — ignoring everything we already know): 2 group(s) parsed usage\n"
                         "  Share                    files=1    lines=2          0.0 MB  ~/.local  新增 → \n"
                         "  Codex                    files=1    lines=1          0.0 MB  ~/.codex  新增 → \n");

    // A folder name with a line break: still one row per group.
    write_usage_file(home.dir / ".local/share/odd\nname/run2.log", 1);
    ModeRun odd = run_discover(home.dir.path(), {});
    // The raw line break in the folder name is printed as \x0a.
    EXPECT_NE(odd.out.find("~/.local/share/odd\\x0aname/run2.log 新增 → \n"), std::string::npos) << odd.out;
    // Four line breaks mean the header plus three rows, so the escaped name did not split a row.
    EXPECT_EQ(std::count(odd.out.begin(), odd.out.end(), '\n'), 4) << odd.out;

    TempDir empty;
    // An empty home prints only the header with a count of 0.
    EXPECT_EQ(run_discover(empty.path(), {}).out, "discover: 0 group(s) parsed usage\n");
    EXPECT_EQ(run_discover(empty.path(), {"--blind"}).out,
              "discover (blind — ignoring everything we already know): 0 group(s) parsed usage\n");
}

TEST(DiscoverMode, JsonReports)
{
    DiscoverHome home;
    const std::string& h = home.h;
    std::string prefixes;
    // The covered prefixes are printed in this order with their repeats kept, so the list is not
    // de-duplicated.
    for (const char* root : {"/.workbuddy/projects", "/.workbuddy", "/.workbuddy/projects", "/.workbuddy",
                             "/.workbuddy-ai/projects", "/.workbuddy-ai", "/.workbuddy-ai/projects", "/.workbuddy-ai",
                             "/.codex/sessions", "/.codex", "/.codex/archived_sessions/rollout-", "/.codex",
                             "/.claude/projects", "/.claude", "/.claude/projects", "/.claude", "/.claude/projects",
                             "/.claude", "/.config/claude/projects", "/.config/claude", "/.config/claude/projects",
                             "/.config/claude", "/.config/claude/projects", "/.config/claude", "/.qwen/tmp",
                             "/.qwen", "/.qwen/projects", "/.qwen", "/.qwen/projects", "/.qwen", "/.qwen/projects",
                             "/.qwen", "/.qwen/tmp", "/.qwen", "/.local/share/opencode/opencode.db",
                             "/.local/share/opencode", "/.local/share/opencode/opencode-", "/.local/share/opencode",
                             "/.local/share/opencode/storage/message", "/.local/share/opencode", "/.pi/agent/sessions", "/.pi", "/.kimi/sessions", "/.kimi",
                             "/.kimi-code/sessions", "/.kimi-code", "/.kimi/sessions", "/.kimi", "/.kimi/sessions",
                             "/.kimi", "/.iflow/projects", "/.iflow", "/.qoder/projects",
                             "/.qoder", "/.qoder/logs/sessions", "/.qoder", "/.qoder/projects", "/.qoder",
                             "/.gemini/antigravity/conversations", "/.gemini/antigravity",
                             "/.gemini/antigravity-cli/conversations", "/.gemini/antigravity"})
        prefixes += std::string(prefixes.empty() ? "" : ",\n") + "    \"" + h + root + "\"";
    // Both groups report the counts parsed from their first usage line, with no cached tokens.
    const std::string sample = "      \"sample\": {\n"
                               "        \"cached\": 0,\n"
                               "        \"input\": 5,\n"
                               "        \"output\": 1\n"
                               "      }";
    ModeRun plain = run_discover(home.dir.path(), {"--json"});
    // JSON mode writes each object's members in key order with two-space indents and a final
    // newline. An unclaimed group has claimed_by null, and added is false because nothing is
    // stored.
    EXPECT_EQ(plain.out, "{\n"
                         "  \"blind\": false,\n"
                         "  \"covered_prefixes\": [\n" +
                             prefixes +
                             "\n  ],\n"
                             "  \"groups\": [\n"
                             "    {\n"
                             "      \"added\": false,\n"
                             "      \"bytes\": 47,\n"
                             "      \"claimed_by\": \"Codex\",\n"
                             "      \"files\": 1,\n"
                             "      \"group\": \"Codex\",\n"
                             "      \"lines\": 1,\n"
                             "      \"name\": \"Codex\",\n"
                             "      \"path\": \"~/.codex/sessions/2026/01/01/rollout-1.jsonl\",\n" +
                             sample +
                             ",\n"
                             "      \"tier\": 1\n"
                             "    },\n"
                             "    {\n"
                             "      \"added\": false,\n"
                             "      \"bytes\": 94,\n"
                             "      \"claimed_by\": null,\n"
                             "      \"files\": 1,\n"
                             "      \"group\": \"Newtool\",\n"
                             "      \"lines\": 2,\n"
                             "      \"name\": \"Newtool\",\n"
                             "      \"path\": \"~/.local/share/newtool/run7.log\",\n" +
                             sample +
                             ",\n"
                             "      \"tier\": 3\n"
                             "    }\n"
                             "  ]\n"
                             "}\n");

    ModeRun blind = run_discover(home.dir.path(), {"--blind", "--json"});
    // Blind JSON leaves covered_prefixes empty and describes each group by example, location and
    // covered instead of name, path, tier, claimed_by and added.
    EXPECT_EQ(blind.out, "{\n"
                         "  \"blind\": true,\n"
                         "  \"covered_prefixes\": [],\n"
                         "  \"groups\": [\n"
                         "    {\n"
                         "      \"bytes\": 94,\n"
                         "      \"covered\": false,\n"
                         "      \"example\": \"~/.local/share/newtool/run7.log\",\n"
                         "      \"files\": 1,\n"
                         "      \"group\": \"Share\",\n"
                         "      \"lines\": 2,\n"
                         "      \"location\": \"~/.local\",\n" +
                             sample +
                             "\n"
                             "    },\n"
                             "    {\n"
                             "      \"bytes\": 47,\n"
                             "      \"covered\": false,\n"
                             "      \"example\": \"~/.codex/sessions/2026/01/01/rollout-1.jsonl\",\n"
                             "      \"files\": 1,\n"
                             "      \"group\": \"Codex\",\n"
                             "      \"lines\": 1,\n"
                             "      \"location\": \"~/.codex\",\n" +
                             sample +
                             "\n"
                             "    }\n"
                             "  ]\n"
                             "}\n");

    TempDir empty;
    std::string empty_out = run_discover(empty.path(), {"--json"}).out;
    // An empty home still lists the covered prefixes, so only the end with the empty groups array
    // is checked.
    EXPECT_TRUE(empty_out.ends_with("  ],\n  \"groups\": []\n}\n")) << empty_out;
}
