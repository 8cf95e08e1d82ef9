/*
 * Tests the custom sources model. save_custom_file writes a CustomFile as fixed, indented JSON,
 * and load_custom_file and parse_custom_file read it back. Reading fills defaults and rejects bad
 * text, the path and tilde expansion follow HOME, and positions in the file map to agent ids, with
 * put_custom_source bounded by that mapping. ScopedHome changes HOME for one block and restores it
 * when the block ends, so the HOME-dependent calls must run while it is alive. Invalid or
 * unreadable files load as CustomFile{}, while parse_custom_file returns an empty result for the
 * same text.
 */
#include "model/custom_sources.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>

using namespace veloxa::model;
using veloxa::test::TempDir;
using veloxa::test::read_file;
using veloxa::test::write_file;

namespace {

// Sets or unsets HOME for one test and puts the old value back.
class ScopedHome {
public:
    // A nullopt value unsets HOME instead of setting it empty, so tests can cover a missing HOME
    // as its own case.
    explicit ScopedHome(const std::optional<std::string>& value)
    {
        // The old value is copied into saved_ before setenv or unsetenv can overwrite the
        // environment string that getenv pointed at.
        if (const char* old = std::getenv("HOME"))
            saved_ = old;
        if (value)
            ::setenv("HOME", value->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // An empty saved_ means HOME was unset at construction, so it is unset again rather than set
    // to an empty string.
    ~ScopedHome()
    {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // Copying is deleted because each copy would restore HOME on its own, and a later restore
    // could undo an inner scope's value.
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> saved_;
};

// One enabled source with escapes, non-ASCII text and two fields, one disabled source with empty
// format and fields, and one removed id. The fields are given output first, but sample_text lists
// input first, so saving orders fields by key.
CustomFile sample_file()
{
    CustomFile file;
    file.version = 1;
    file.sources = {
        {"tool-a", "Tool \"A\" 工具", true, "~/logs/**/*.jsonl", "custom",
         {{"output", "usage.out"}, {"input", "usage.in"}}},
        {"tool-b", "B\\tab\there", false, "/var/b/*.log", "", {}},
    };
    file.removed = {"old"};
    return file;
}

// The exact bytes save_custom_file must produce: two-space indents, members in the order version,
// sources, removed, discovered, non-ASCII kept as is, quote, backslash and tab escaped, and no
// newline after the closing brace.
const char* const sample_text = R"({
  "version": 1,
  "sources": [
    {
      "id": "tool-a",
      "name": "Tool \"A\" 工具",
      "enabled": true,
      "path": "~/logs/**/*.jsonl",
      "format": "custom",
      "fields": {
        "input": "usage.in",
        "output": "usage.out"
      }
    },
    {
      "id": "tool-b",
      "name": "B\\tab\there",
      "enabled": false,
      "path": "/var/b/*.log",
      "format": "",
      "fields": {}
    }
  ],
  "removed": [
    "old"
  ],
  "discovered": []
})";

TEST(CustomSources, SavedFileHasTheExactIndentedForm)
{
    TempDir dir;
    // The "nested" folder does not exist yet, so saving must create missing parent folders.
    const auto file = dir / "nested" / "sources.json";
    // save_custom_file returns a std::error_code, which is false on success.
    ASSERT_FALSE(save_custom_file(sample_file(), file));
    EXPECT_EQ(read_file(file), sample_text);
    EXPECT_EQ(load_custom_file(file), sample_file());

    ASSERT_FALSE(save_custom_file(CustomFile{}, file));
    // An empty CustomFile is written with version 0 and each list as an empty [] on one line.
    EXPECT_EQ(read_file(file), "{\n  \"version\": 0,\n  \"sources\": [],\n  \"removed\": [],\n  \"discovered\": []\n}");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "nested"), {}), 1);
}

TEST(CustomSources, InvalidUtf8IsWrittenAsReplacementSoTheFileStaysReadable)
{
    TempDir dir;
    CustomFile file;
    file.version = 1;
    // The name ends in an incomplete UTF-8 sequence.
    file.sources = {{"x", "bad\xC3", true, "/p", "", {}}};
    ASSERT_FALSE(save_custom_file(file, dir / "sources.json"));
    CustomFile back = load_custom_file(dir / "sources.json");
    ASSERT_EQ(back.sources.size(), 1u);
    // The bad byte comes back as the three bytes of the replacement character, so the saved file
    // still parses.
    EXPECT_EQ(back.sources[0].name, "bad\xEF\xBF\xBD");
}

TEST(CustomSources, ReadingFillsDefaultsAndSkipsUnknownMembers)
{
    // Parsing "{}" gives version 1, unlike CustomFile{}, whose version is 0.
    EXPECT_EQ(parse_custom_file("{}"), (CustomFile{1, {}, {}, {}}));

    // Unknown members at both levels are skipped, even ones holding nested arrays. A source
    // without enabled, format or fields gets true, "" and {}.
    auto file = parse_custom_file(R"( {"sources":[{"id":"a","name":"A","path":"/p","colour":"red"}],
                                       "comment":{"any":[1,2]},"version":7,"discovered":["a"]} )");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, (CustomFile{7, {{"a", "A", true, "/p", "", {}}}, {}, {"a"}}));

    // A member outside the model is gone after the next save.
    TempDir dir;
    ASSERT_FALSE(save_custom_file(*file, dir / "s.json"));
    // The skipped member is not carried into the next save.
    EXPECT_EQ(read_file(dir / "s.json").find("colour"), std::string::npos);
}

TEST(CustomSources, InvalidFilesReadAsTheEmptyDefault)
{
    // Each of these fails the parse. A source needs a path, and field values must be strings. No
    // member may appear twice, and no text may follow the value or precede it, not even a
    // byte-order mark. version must be a whole number from 0 to 4294967295. null is refused for
    // typed members, the lists must hold strings, the top level must be an object, and empty text
    // is refused.
    const char* const invalid[] = {
        R"({"sources":[{"id":"a","name":"A"}]})",                              // no path
        R"({"sources":[{"id":"a","name":"A","path":"/p","fields":{"in":3}}]})", // number inside fields
        R"({"sources":[],"sources":[]})",                                      // a member twice
        R"({"version":1,"version":1})",
        R"({} x)",                                                             // text after the value
        "\xEF\xBB\xBF{}",                                                      // byte-order mark
        R"({"version":-1})",
        R"({"version":1.5})",
        R"({"version":4294967296})",
        R"({"version":null})",
        R"({"sources":null})",
        R"({"removed":[1]})",
        R"({"discovered":"a"})",
        R"([])",
        R"({"sources":[{"id":"a","name":"A","path":"/p","enabled":null}]})",
        "",
    };
    TempDir dir;
    for (const char* text : invalid) {
        EXPECT_FALSE(parse_custom_file(text)) << text;
        write_file(dir / "sources.json", text);
        // A rejected file loads as CustomFile{} with version 0, not as the version 1 defaults that
        // "{}" gives.
        EXPECT_EQ(load_custom_file(dir / "sources.json"), CustomFile{}) << text;
    }
    // 4294967295 (2^32 - 1) is accepted while 4294967296 is rejected above, so version is bounded
    // to an unsigned 32-bit value.
    EXPECT_EQ(parse_custom_file(R"({"version":4294967295})")->version, 4294967295u);
}

TEST(CustomSources, UnreadablePathsReadAsTheEmptyDefault)
{
    TempDir dir;
    EXPECT_EQ(load_custom_file(dir / "missing.json"), CustomFile{});
    // A folder that has the file's name also loads as the default instead of failing.
    std::filesystem::create_directory(dir / "folder.json");
    EXPECT_EQ(load_custom_file(dir / "folder.json"), CustomFile{});
    // A FIFO under the file's name must not stall the reader.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(load_custom_file(dir / "fifo.json"), CustomFile{});
}

TEST(CustomSources, SaveReportsTheWriteError)
{
    TempDir dir;
    // A regular file stands where a parent folder is needed, so creating the folder fails. The
    // error must carry a message, and the existing file keeps its "x".
    write_file(dir / "plain", "x");
    std::error_code error = save_custom_file(sample_file(), dir / "plain" / "sources.json");
    EXPECT_TRUE(error);
    EXPECT_FALSE(error.message().empty());
    EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(CustomSources, SaveOverAnInvalidFileKeepsItsTextAside)
{
    TempDir dir;
    const std::filesystem::path file = dir / "sources.json";
    // This text is cut off mid-array, so it does not parse.
    write_file(file, "{\"sources\": [ {\"id\": \"a\"} ]"); // a hand edit gone wrong
    // Saving over unparsable text moves that text to a sibling named "sources.json.invalid-" plus
    // a suffix before writing.
    ASSERT_FALSE(save_custom_file(sample_file(), file));
    EXPECT_EQ(load_custom_file(file), sample_file());
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("sources.json.invalid-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), "{\"sources\": [ {\"id\": \"a\"} ]");

    // A valid file is simply replaced.
    ASSERT_FALSE(save_custom_file(CustomFile{}, file));
    // Only sources.json and the one earlier copy remain: replacing a valid file makes no new copy
    // and leaves no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST(CustomSources, FileLivesUnderHome)
{
    TempDir dir;
    {
        ScopedHome home(dir.path().string());
        // With HOME set, the file is HOME/.veloxa/sources.json. The overloads without a path
        // argument use this location.
        EXPECT_EQ(custom_file_path(), dir / ".veloxa" / "sources.json");
        ASSERT_FALSE(save_custom_file(sample_file()));
        EXPECT_EQ(load_custom_file(), sample_file());
    }
    {
        ScopedHome home(std::nullopt);
        // Without HOME, the path is relative to the working directory.
        EXPECT_EQ(custom_file_path(), std::filesystem::path(".veloxa/sources.json"));
    }
    {
        // A HOME that is not valid UTF-8 gives the same relative path as no HOME.
        ScopedHome home(std::string("/home/\xFF"));
        EXPECT_EQ(custom_file_path(), std::filesystem::path(".veloxa/sources.json"));
    }
}

TEST(CustomSources, ExpandTilde)
{
    struct Case {
        std::optional<std::string> home;
        const char* text;
        const char* expanded;
    };
    const Case cases[] = {
        {"/home/u", "~/logs/*.jsonl", "/home/u/logs/*.jsonl"},
        {"/home/u", "~/", "/home/u/"},
        {"/home/u/", "~/x", "/home/u//x"},
        {std::nullopt, "~/logs/*.jsonl", "/logs/*.jsonl"},
        {std::string("/h\xFF"), "~/x", "/x"},
        {"/home/u", "~", "~"},
        {"/home/u", "~other/x", "~other/x"},
        {"/home/u", "/abs/~/x", "/abs/~/x"},
        {"/home/u", "rel/x", "rel/x"},
        {"/home/u", "$HOME/x", "$HOME/x"},
        {"/home/u", "", ""},
    };
    for (const Case& c : cases) {
        // The guard is created inside the loop, so each case's HOME is gone before the next case
        // sets its own.
        ScopedHome home(c.home);
        EXPECT_EQ(expand_tilde(c.text), c.expanded) << c.text;
    }
}

TEST(CustomSources, AgentIdsFollowFilePositions)
{
    // Positions 0 to max_custom_sources - 1 map to ids from first_custom_agent up to 255.
    EXPECT_EQ(agent_id_for_position(0), first_custom_agent);
    EXPECT_EQ(agent_id_for_position(max_custom_sources - 1), AgentId{255});
    EXPECT_EQ(agent_id_for_position(max_custom_sources), std::nullopt); // would wrap onto a built-in id
    EXPECT_EQ(agent_id_for_position(1000), std::nullopt);

    // The fourth entry repeats id "a" at position 3.
    std::vector<CustomSource> sources = {
        {"a", "A", false, "/a", "", {}},
        {"b", "B", false, "/b", "", {}},
        {"c", "C", true, "/c", "", {}},
        {"a", "A again", true, "/a2", "", {}},
    };
    EXPECT_EQ(custom_agent_id(sources, 2), veloxa::test::custom_agent(2)); // disabled entries before it still count
    EXPECT_EQ(custom_agent_id(sources, 3), first_custom_agent); // a repeated id takes its first entry's id
    // Position 4 is past the end of the four sources.
    EXPECT_EQ(custom_agent_id(sources, 4), std::nullopt);

    // Positions 4 to max_custom_sources are all copies of "z", so every one of them shares the id
    // of position 4.
    sources.resize(max_custom_sources + 1, CustomSource{"z", "Z", true, "/z", "", {}});
    // Same id as the filler at position 4.
    EXPECT_EQ(custom_agent_id(sources, max_custom_sources - 1), veloxa::test::custom_agent(4));
    // Past the last id even with a known id: never read.
    EXPECT_EQ(custom_agent_id(sources, max_custom_sources), std::nullopt);
}

TEST(CustomSources, PutReplacesInPlaceAndAppendsOnlyWhileIdsAreLeft)
{
    CustomFile file;
    // This fills max_custom_sources - 1 sources, one short of the limit.
    for (std::size_t i = 0; i + 1 < max_custom_sources; ++i)
        file.sources.push_back({"s" + std::to_string(i), "S", false, "/s", "", {}});
    // An existing id is replaced at its own index, so the count and the other positions stay the
    // same.
    ASSERT_TRUE(put_custom_source(file, {"s3", "New", true, "/n", "custom", {}}));
    EXPECT_EQ(file.sources[3], (CustomSource{"s3", "New", true, "/n", "custom", {}}));
    ASSERT_TRUE(put_custom_source(file, {"last", "Last", true, "/l", "", {}}));
    EXPECT_EQ(file.sources.size(), max_custom_sources);
    const CustomFile before = file;
    // At the limit a new id is refused and the file is left exactly as before.
    EXPECT_FALSE(put_custom_source(file, {"one-more", "More", true, "/m", "", {}}));
    EXPECT_EQ(file, before);
    // Replacing an id that is already present still works at the limit, because it takes no new
    // position.
    EXPECT_TRUE(put_custom_source(file, {"last", "Last again", true, "/l", "", {}}));
}

} // namespace
