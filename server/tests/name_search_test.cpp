/*
 * Tests the name search that turns a typed tool name into spelling variants, learns more names
 * from desktop entries, and lists the paths below home to look in. Each test sets up a fake home
 * with `SearchHome`, and every lookup reads HOME and the XDG variables while the fixture is alive.
 * `find_source_by_name` builds its JSON report on that search and ranks the usage files it finds.
 */
#include "discover/name_search.hpp"

#include "discover_fixture.hpp"

#include <gtest/gtest.h>

using namespace veloxa::discover;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using veloxa::test::write_file;
using veloxa::test::write_usage_file;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// A temporary home whose desktop entries are the test's own.
struct SearchHome {
    // Members are initialised in the order they are declared, so `dir` must come before `home`,
    // and `home` before `home_env`.
    TempDir dir;
    fs::path home = dir / "home";
    ScopedEnv home_env{"HOME", home.string()};
    // `application_dirs` finds the entries that `application` writes below this data home.
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv data_dirs{"XDG_DATA_DIRS", (dir / "system").string()};

    SearchHome() { fs::create_directories(home); }

    void application(const std::string& id, const std::string& body)
    {
        write_file(dir / "data/applications" / (id + ".desktop"), body);
    }
};

} // namespace

// The order is: trimmed name, lower case, upper case, compact form, dashed form, then lower case
// and compact form each with "-cli". A form that repeats an earlier one is dropped, so "cursor"
// keeps only three.
TEST(NameSearch, Variants)
{
    struct Case {
        const char* name;
        Names variants;
    };
    const Case cases[] = {
        {"Claude Code",
         {"Claude Code", "claude code", "CLAUDE CODE", "claudecode", "claude-code", "claude code-cli", "claudecode-cli"}},
        {"cursor", {"cursor", "CURSOR", "cursor-cli"}},
        {"  Kimi\t", {"Kimi", "kimi", "KIMI", "kimi-cli"}},
        {"通义灵码", {"通义灵码", "通义灵码-cli", "-cli"}},
        {"--Foo..Bar--", {"--Foo..Bar--", "--foo..bar--", "--FOO..BAR--", "foobar", "foo--bar", "--foo..bar---cli",
                          "foobar-cli"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_variants(c.name), c.variants) << c.name;
}

TEST(NameSearch, LearnsNamesFromDesktopEntries)
{
    SearchHome h;
    // The localized Name[de] and the Name under [Desktop Action] give no names; only the main
    // section's Name and StartupWMClass do.
    h.application("com.example.tool", "[Desktop Entry]\nType=Application\nName = Tool \nName[de]=Werkzeug\n"
                                      "StartupWMClass=tool-window\n[Desktop Action new]\nName=Other\n");
    h.application("unrelated", "[Desktop Entry]\nName=Unrelated\n");
    auto learned = names_from_applications("tool", application_dirs());
    EXPECT_EQ(learned, (Names{"com.example.tool", "tool", "Tool", "Tool", "tool-window", "tool-window"}));
    // An empty name matches both entries, so their learned names together number ten.
    EXPECT_EQ(names_from_applications("", application_dirs()).size(), 10u);

    fs::create_directories(h.home / ".tool");
    fs::create_directories(h.home / ".Tool");
    fs::create_directories(h.home / ".config/com.example.tool");
    NameSearch search = search_by_name("tool");
    // `derived_names` keeps each learned name once, in first-seen order.
    EXPECT_EQ(search.derived_names, (Names{"com.example.tool", "tool", "Tool", "tool-window"}));
    // Variants first (tool, TOOL, tool-cli), then the learned names in their order.
    EXPECT_EQ(search.checked, (Names{(h.home / ".tool").string(), (h.home / ".config/com.example.tool").string(),
                                     (h.home / ".Tool").string()}));

    // The application test uses the name as given, so surrounding blanks match no application.
    EXPECT_TRUE(search_by_name(" tool").derived_names.empty());
}

TEST(NameSearch, CheckedPathsStayBelowHomeAndOutOfPrivacyStores)
{
    SearchHome h;
    fs::create_directories(h.home / "Library/Application Support/Mail");
    fs::create_directories(h.home / ".Mail");
    // A regular file is listed as well, so `checked` takes paths that are not folders too.
    write_file(h.home / ".config/toolname", "not a folder");
    write_usage_file(h.dir / "secret/x.jsonl");
    fs::create_directories(h.home / ".etc");

    // Only the dot-folder matches; the Mail store under Library is never listed.
    EXPECT_EQ(search_by_name("Mail").checked, (Names{(h.home / ".Mail").string()}));
    EXPECT_EQ(search_by_name("toolname").checked, (Names{(h.home / ".config/toolname").string()}));

    // None of these names may reach outside home, climb with "..", or name home's "." itself.
    for (const char* name : {"..", ".", "", "   ", "../secret", "../../etc", "a/../../secret"}) {
        for (const auto& path : search_by_name(name).checked) {
            EXPECT_TRUE(path.starts_with(h.home.string() + "/")) << name << " gave " << path;
            EXPECT_EQ(path.find("/.."), std::string::npos) << name << " gave " << path;
            EXPECT_NE(path, h.home.string() + "/.");
        }
    }
    // "../../etc" still gives the harmless dashed form "etc".
    EXPECT_EQ(search_by_name("../../etc").checked, (Names{(h.home / ".etc").string()}));
}

TEST(NameSearch, ReportKeepsTheFiveBestCandidates)
{
    SearchHome h;
    // Part i holds i usage lines, so ranking by parsed lines drops part1.
    for (int i = 1; i <= 6; ++i)
        write_usage_file(h.home / ".config/acme" / ("part" + std::to_string(i)) / "x.jsonl", i);
    nlohmann::json report = find_source_by_name(" acme ");
    // The report gives the trimmed name.
    EXPECT_EQ(report["name"], "acme");
    EXPECT_EQ(report["builtin"], false);
    EXPECT_EQ(report["checked"], nlohmann::json::array({(h.home / ".config/acme").string()}));
    ASSERT_EQ(report["candidates"].size(), 5u);
    EXPECT_EQ(report["best"], report["candidates"][0]);
    // The group is the part folder's name with a capital letter.
    EXPECT_EQ(report["best"]["group"], "Part6");
    EXPECT_EQ(report["best"]["parsed_lines"], 6);
    EXPECT_EQ(report["best"]["files"], 1);
    EXPECT_EQ(report["best"]["path"], (h.home / ".config/acme/part6/x.jsonl").string());
    EXPECT_EQ(report["best"]["sample"], (nlohmann::json{{"cached", 0}, {"input", 5}, {"output", 1}}));
    EXPECT_EQ(report["candidates"][4]["group"], "Part2");

    nlohmann::json nothing = find_source_by_name("no such tool here");
    EXPECT_TRUE(nothing["checked"].empty());
    EXPECT_TRUE(nothing["candidates"].empty());
    EXPECT_TRUE(nothing["best"].is_null());
}

TEST(NameSearch, BuiltinNames)
{
    // Matching ignores case, but the name must be spelled exactly: doubled blanks or a bare "code"
    // fail.
    for (const char* name : {"claude", "CLAUDE CODE", "Codex", "PI", "antigravity", "kimi"})
        EXPECT_TRUE(is_builtin_name(name)) << name;
    for (const char* name : {"code", "claude  code", "Qwen Code", "cursor", ""})
        EXPECT_FALSE(is_builtin_name(name)) << name;
}
