/*
 * Tests the tool registry: the built-in seed, strict reading of registry JSON in object or
 * positional array form, and pretty writing that reads back equal. It also covers merging an
 * overlay file under the home folder into the seed by folded name, expanding and checking registry
 * paths against a few environment variables, and taking the registry url from the environment.
 * OverlayHome points HOME at a temporary folder, so load_registry reads whatever overlay the test
 * writes there. Environment values come from ScopedEnv, where nullopt stands for an unset
 * variable.
 */
#include "discover/registry.hpp"

#include "discover_fixture.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace veloxa::discover;
using veloxa::model::RegEntry;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using veloxa::test::write_file;

namespace {

// A temporary home with an optional overlay file.
struct OverlayHome {
    TempDir dir;
    // Members are built in declaration order, so dir exists before HOME is pointed at it.
    ScopedEnv home{"HOME", dir.path().string()};

    // load_registry reads this path under HOME, as the merge test shows.
    void overlay(const std::string& text) { write_file(dir / ".veloxa/registry.json", text); }
};

} // namespace

TEST(Registry, SeedHoldsTheToolsInOrder)
{
    Registry seed = seed_registry();
    EXPECT_EQ(seed.version, 1u);
    EXPECT_EQ(seed.updated, "2026-09-15");
    EXPECT_EQ(seed.source_url, "");
    ASSERT_EQ(seed.sources.size(), 66u);
    EXPECT_EQ(seed.sources[0].name, "Codex");
    EXPECT_EQ(seed.sources[0].paths, (std::vector<std::string>{"$CODEX_HOME", "~/.codex"}));
    EXPECT_EQ(seed.sources[65].name, "Cursor Nightly");

    // How many entries hold no path, one, two and three (WorkBuddy, Claude Code and Antigravity name the
    // folders of their newer releases too).
    std::map<std::size_t, int> by_path_count;
    int notes = 0;
    for (const auto& entry : seed.sources) {
        ++by_path_count[entry.paths.size()];
        notes += entry.note.empty() ? 0 : 1;
        for (const auto& path : entry.paths)
            EXPECT_TRUE(path.starts_with("~/") || path.starts_with("$")) << path;
    }
    // The counts sum to 66, so every seed entry has at most three paths.
    EXPECT_EQ(by_path_count, (std::map<std::size_t, int>{{0, 14}, {1, 30}, {2, 20}, {3, 2}}));
    EXPECT_EQ(notes, 28);

    // Pins one entry by index, so inserting an entry before it moves it and fails this check.
    const RegEntry& goose = seed.sources[10];
    EXPECT_EQ(goose.name, "Goose");
    EXPECT_EQ(goose.paths, (std::vector<std::string>{"~/.local/state/goose", "~/.config/goose"}));
    EXPECT_EQ(goose.note, "logs/llm_request.*.jsonl (found by content scan on this machine)");
}

// Valid cases: the object form with unknown keys and missing fields, the positional array form
// with version first and sources fourth, a short array, an entry given as a one-name array,
// unknown nested entry fields, and surrounding whitespace. Invalid cases: an extra array element,
// duplicate keys at any level, a version that is negative, fractional or 2^32, null for a field,
// an entry without a name, trailing text, bytes before the brace, and a non-container top value.
TEST(Registry, ReadingIsStrict)
{
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"note":"x","version":2,"sources":[]})", true},
        {R"({})", true},
        {R"([3,"u","s",[["A"],{"name":"B","paths":["~/.b"],"note":"n"}]])", true},
        {R"([1])", true},
        {R"([1,"u","s",[],5])", false},
        {R"({"version":1,"version":1})", false},
        {R"({"version":-1})", false},
        {R"({"version":4294967296})", false},
        {R"({"version":1.0})", false},
        {R"({"updated":null})", false},
        {R"({"sources":[{"paths":[]}]})", false},
        {R"({"sources":[{"name":"a","name":"b"}]})", false},
        {R"({"sources":[{"name":"a","tier":{"x":[1]}}]})", true},
        {R"({"sources":null})", false},
        {R"({} x)", false},
        {"\xEF\xBB\xBF{}", false},
        {R"("text")", false},
        {" \n{}\t", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_registry_json(c.text).has_value(), c.valid) << c.text;

    // An entry written as a one-element array has a name, no paths and an empty note.
    auto positional = parse_registry_json(R"([3,"u","s",[["A"],{"name":"B","paths":["~/.b"],"note":"n"}]])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->version, 3u);
    EXPECT_EQ(positional->sources, (std::vector<RegEntry>{{"A", {}, ""}, {"B", {"~/.b"}, "n"}}));
}

// Output uses two-space indents, puts keys in the order version, updated, source_url, sources, and
// has no trailing newline. Empty paths are written as [], non-ASCII text is written unescaped, and
// quotes are escaped. Parsing the output gives back the seed.
TEST(Registry, WritingRoundTrips)
{
    Registry seed = seed_registry();
    std::string text = registry_to_pretty_json(seed);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"updated\": \"2026-09-15\",\n  \"source_url\": \"\",\n"));
    EXPECT_TRUE(text.ends_with("\n}"));
    EXPECT_NE(text.find("\"name\": \"Oxe\",\n      \"paths\": [],\n      \"note\": \"\"\n"), std::string::npos);
    EXPECT_NE(text.find("通义灵码"), std::string::npos);
    EXPECT_EQ(parse_registry_json(text), seed);

    Registry small{7, "d", "http://x", {{"A \"q\"", {"~/.a", "$XDG_DATA_HOME/a"}, "n"}}};
    EXPECT_EQ(registry_to_pretty_json(small), "{\n"
                                              "  \"version\": 7,\n"
                                              "  \"updated\": \"d\",\n"
                                              "  \"source_url\": \"http://x\",\n"
                                              "  \"sources\": [\n"
                                              "    {\n"
                                              "      \"name\": \"A \\\"q\\\"\",\n"
                                              "      \"paths\": [\n"
                                              "        \"~/.a\",\n"
                                              "        \"$XDG_DATA_HOME/a\"\n"
                                              "      ],\n"
                                              "      \"note\": \"n\"\n"
                                              "    }\n"
                                              "  ]\n"
                                              "}");
}

// Without an overlay the result is the seed. Overlay names are matched against seed and earlier
// overlay entries case-insensitively for ASCII letters only. A match is replaced in place by the
// whole overlay entry, keeping the overlay's spelling, and a new name is appended in overlay
// order. The overlay's version is never adopted, and its empty updated leaves the seed's.
TEST(Registry, OverlayMergesByFoldedName)
{
    OverlayHome home;
    EXPECT_EQ(load_registry(), seed_registry());

    home.overlay(R"({"version":7,"updated":"","sources":[
        {"name":"codex","paths":["~/.codex-mine"]},
        {"name":"ÉCLAIR","paths":[]},
        {"name":"New Tool","paths":["~/.new"]},
        {"name":"Codex Extra"},
        {"name":"new tool","note":"second"},
        {"name":"éclair"}]})");
    Registry merged = load_registry();
    EXPECT_EQ(merged.version, 1u);
    EXPECT_EQ(merged.updated, "2026-09-15");
    ASSERT_EQ(merged.sources.size(), 66u + 4);
    EXPECT_EQ(merged.sources[0], (RegEntry{"codex", {"~/.codex-mine"}, ""}));
    EXPECT_EQ(merged.sources[66].name, "ÉCLAIR");                      // non-ASCII letters are not folded
    EXPECT_EQ(merged.sources[67], (RegEntry{"new tool", {}, "second"})); // replaced where the first stood
    EXPECT_EQ(merged.sources[68].name, "Codex Extra");
    EXPECT_EQ(merged.sources[69].name, "éclair");

    // A non-empty updated and a source_url in the overlay replace the seed's.
    home.overlay(R"({"updated":"2027-01-01","source_url":"https://example.test/r.json"})");
    Registry dated = load_registry();
    EXPECT_EQ(dated.updated, "2027-01-01");
    EXPECT_EQ(dated.source_url, "https://example.test/r.json");

    // An entry without a name, an unterminated object and an invalid leading byte each make the
    // overlay ignored entirely.
    for (const char* broken : {R"({"sources":[{"name":"a"},{"paths":[]}]})", "{", "\xFF{}"}) {
        home.overlay(broken);
        EXPECT_EQ(load_registry(), seed_registry()) << broken;
    }
}

// Only the listed variables expand, and an unset or unknown one stays literal and unsafe. A value
// that starts with ~/ is expanded again against HOME, and a bare ~ is not expanded. A safe path
// must be absolute with no . or .. component, so names like ..tool and x. are fine.
TEST(Registry, PathExpansion)
{
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv data("XDG_DATA_HOME", "/data");
    ScopedEnv codex("CODEX_HOME", "~/.codex-alt");
    ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
    ScopedEnv secret("VELOXA_TEST_SECRET", "/etc");
    struct Case {
        const char* text;
        const char* expanded;
        bool safe;
    };
    const Case cases[] = {
        {"$XDG_DATA_HOME/opencode", "/data/opencode", true},
        {"$CODEX_HOME", "/home/u/.codex-alt", true},
        {"$CLAUDE_CONFIG_DIR", "$CLAUDE_CONFIG_DIR", false},
        {"$CLAUDE_CONFIG_DIR/x", "$CLAUDE_CONFIG_DIR/x", false},
        {"$VELOXA_TEST_SECRET/passwd", "$VELOXA_TEST_SECRET/passwd", false}, // only the known variables
        {"~", "~", false},
        {"~/.codex", "/home/u/.codex", true},
        {"/opt/tool", "/opt/tool", true},
        {"~/../../etc", "/home/u/../../etc", false},
        {"/opt/./tool", "/opt/./tool", false},
        {"relative/dir", "relative/dir", false},
        {"/opt/..tool/x.", "/opt/..tool/x.", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_registry_path(c.text), c.expanded) << c.text;
        EXPECT_EQ(safe_registry_path(c.text).has_value(), c.safe) << c.text;
    }
    // The variable is unset after the cases, and expansion then leaves it literal, so it reads the
    // environment on each call.
    ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(expand_registry_path("$XDG_DATA_HOME/opencode"), "$XDG_DATA_HOME/opencode");
}

// Only values starting with lower-case http are taken, so "http" alone passes while upper case,
// ftp and a shorter prefix give an empty url. A value that is not valid UTF-8 also gives empty.
TEST(Registry, UrlFromEnvironment)
{
    struct Case {
        std::optional<std::string> value;
        const char* url;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"ftp://x/r.json", ""},
        {"HTTP://x/r.json", ""},
        {"htt", ""},
        {"http", "http"},
        {"https://example.test/registry.json", "https://example.test/registry.json"},
        {std::string("http://\xFF"), ""},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so each case sets the variable anew, and nullopt leaves it unset.
        ScopedEnv url("VELOXA_REGISTRY_URL", c.value);
        EXPECT_EQ(registry_url_from_env(), c.url) << c.value.value_or("(unset)");
    }
}
