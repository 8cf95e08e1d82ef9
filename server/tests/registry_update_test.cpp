/*
 * Tests update_registry and the helpers it uses: an address taken from the request or the stored
 * overlay, a fetch through the curl path of the options within their deadline, error replies for
 * bad addresses and failed or malformed responses, and a merge of the fetched sources into
 * ~/.veloxa/registry.json. Each test builds an UpdateHome, which points HOME at a temporary folder
 * and gives VELOXA_REGISTRY_URL no value. Its options name a shell script as curl: the script
 * writes its arguments to args and then runs a chosen body. Tests read args to see how curl was
 * called, and the overlay file to see what the update wrote.
 */
#include "services/registry_update.hpp"

#include "discover_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace veloxa::services;
using veloxa::model::RegEntry;
using veloxa::discover::Registry;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using veloxa::test::read_file;
using veloxa::test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A temporary home and a stand-in for curl: a script that records its arguments and runs `body`.
struct UpdateHome {
    TempDir dir;
    // HOME names the temporary folder, so the overlay path ~/.veloxa/registry.json and every file
    // the script touches fall inside it.
    ScopedEnv home{"HOME", dir.path().string()};
    // VELOXA_REGISTRY_URL is given std::nullopt, so the value of the environment the tests run in
    // plays no part.
    ScopedEnv url{"VELOXA_REGISTRY_URL", std::nullopt};

    // The script prints each argument on its own line into args, overwriting it on each run, and
    // only then runs `body`; whatever `body` writes to standard output is the response that
    // update_registry receives.
    RegistryUpdateOptions fake_curl(const std::string& body)
    {
        fs::path script = dir / "bin/curl";
        // Arguments are recorded before `body` runs, so args exists even when the body exits with
        // an error or is killed.
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "args").string() + "\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        // The curl path and a deadline of 5000 ms, in that order.
        return {script.string(), std::chrono::milliseconds(5000)};
    }
    RegistryUpdateOptions serving(const std::string& registry_text)
    {
        // The body is a single cat, so the response is exactly registry_text.
        write_file(dir / "served.json", registry_text);
        return fake_curl("cat " + (dir / "served.json").string());
    }
    std::string overlay() const { return read_file(dir / ".veloxa/registry.json"); }
};

// A well-formed registry with version 5 and one source, served wherever a fetch must succeed.
const char* one_entry = R"({"version":5,"updated":"2027-01-02","sources":[{"name":"Zed Tool","paths":["~/.zed/*.jsonl"]}]})";

} // namespace

// entry_absent_from finds the first entry whose name matches regardless of case, and counts the
// entry present only if its paths (in the same order) and note are equal too. So GOOSE with the
// same paths is present, reordered or extra paths or another note are absent, and the second twin
// "goose" is absent because only "Goose" is compared.
TEST(RegistryUpdate, EntryAbsentFromComparesOnlyTheFirstSameNamedEntry)
{
    const std::vector<RegEntry> seed = {{"Goose", {"~/a", "~/b"}, "n"}, {"goose", {"~/c"}, ""}};
    struct Case {
        RegEntry entry;
        bool absent;
    };
    const Case cases[] = {
        {{"GOOSE", {"~/a", "~/b"}, "n"}, false},
        {{"Goose", {"~/b", "~/a"}, "n"}, true},
        {{"Goose", {"~/a", "~/b", "~/x"}, "n"}, true},
        {{"Goose", {"~/a", "~/b"}, "other"}, true},
        {{"goose", {"~/c"}, ""}, true}, // only the first twin counts
        {{"Other", {}, ""}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entry_absent_from(seed, c.entry), c.absent) << c.entry.name;
    // An empty list holds nothing, so any entry is absent from it.
    EXPECT_TRUE(entry_absent_from({}, {"Goose", {}, ""}));

    // retain_entries_absent_from keeps only the overlay entries absent from the seed, in their
    // order: GOOSE equals the seed's first Goose and goes, while x and y stay.
    std::vector<RegEntry> overlay = {{"x", {}, ""}, {"GOOSE", {"~/a", "~/b"}, "n"}, {"y", {}, ""}};
    retain_entries_absent_from(overlay, seed);
    EXPECT_EQ(overlay, (std::vector<RegEntry>{{"x", {}, ""}, {"y", {}, ""}}));

    // A missing text and an unparsable one both give no registry, and registry_or_default then
    // returns the default it was given.
    EXPECT_EQ(parse_registry_opt(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_registry_opt(std::string("{")), std::nullopt);
    EXPECT_EQ(registry_or_default(std::nullopt, Registry{1, "", "", {}}), (Registry{1, "", "", {}}));
}

TEST(RegistryUpdate, NoUsableAddressStartsNothing)
{
    UpdateHome home;
    auto options = home.fake_curl("exit 0");
    // A missing url, a non-string url, another scheme and a truncated scheme all get one reply.
    for (const json& body : {json::object(), json{{"url", 5}}, json{{"url", "ftp://x"}}, json{{"url", "htt"}}})
        EXPECT_EQ(update_registry(body, options), (json{{"ok", false}, {"error", "give an http(s) url"}}));
    // No args file means curl was never started.
    EXPECT_FALSE(fs::exists(home.dir / "args"));
}

TEST(RegistryUpdate, FailuresAreRepliesAndLeaveTheOverlayAlone)
{
    UpdateHome home;
    // Each failure below must leave this text untouched.
    write_file(home.dir / ".veloxa/registry.json", "kept");
    struct Case {
        std::string script;
        std::string error;
    };
    // Exit status and signal are reported as given, a lone 0xFF byte fails the UTF-8 check, HTML
    // fails the shape check, and a missing or empty sources list fails the same way.
    const Case cases[] = {
        {"exit 6", "fetch failed: exit status: 6"},
        {"kill -9 $$", "fetch failed: signal: 9 (SIGKILL)"},
        {"printf '\\377'", "response was not utf-8"},
        {"echo '<html>404</html>'", "not a registry json ({version, sources:[{name,paths}]})"},
        {"echo '{\"version\":1}'", "registry had no sources"},
        {"echo '{\"version\":1,\"sources\":[]}'", "registry had no sources"},
    };
    for (const Case& c : cases) {
        json reply = update_registry({{"url", "http://127.0.0.1:1/r.json"}}, home.fake_curl(c.script));
        EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.error}})) << c.script;
    }
    RegistryUpdateOptions slow = home.fake_curl("sleep 5");
    // The script sleeps 5 s while the deadline is 200 ms, so the fetch is stopped.
    slow.deadline = std::chrono::milliseconds(200);
    EXPECT_EQ(update_registry({{"url", "http://x"}}, slow)["error"], "fetch timed out");
    // A curl path with no file behind it cannot be started.
    EXPECT_EQ(update_registry({{"url", "http://x"}}, {(home.dir / "no-curl").string(), std::chrono::seconds(5)})["error"],
              "curl failed to start");
    EXPECT_EQ(home.overlay(), "kept");
}

// --globoff keeps the brackets of the address literal, and the address comes after every option.
// The --max-filesize value equals the 4194304 bytes that the overlay error message names.
TEST(RegistryUpdate, CurlGetsTheHardeningOptionsAndTheAddressLast)
{
    UpdateHome home;
    update_registry({{"url", "http://h/reg[1-2].json"}}, home.serving(one_entry));
    EXPECT_EQ(read_file(home.dir / "args"),
              "-q\n-sSL\n--connect-timeout\n8\n--max-time\n15\n--globoff\n--proto\n=http,https\n--proto-redir\n"
              "=http,https\n--max-filesize\n4194304\nhttp://h/reg[1-2].json\n");
}

TEST(RegistryUpdate, MergesIntoTheOverlayAndDropsWhatTheSeedSays)
{
    UpdateHome home;
    // A broken overlay counts as empty.
    write_file(home.dir / ".veloxa/registry.json", "{broken");
    Registry fetched = veloxa::discover::seed_registry();
    const std::size_t seed_count = fetched.sources.size();
    RegEntry changed = fetched.sources[0];
    changed.paths.push_back("~/one-more");
    // A name of blanks only, which is not stored.
    fetched.sources.push_back({"  ", {"~/blank"}, ""});
    fetched.sources.push_back({"New Tool", {"~/.new/*.jsonl"}, ""});
    fetched.sources.push_back(changed); // same name again: replaces, not added twice
    // Stored afterwards as version 1, as the check on the overlay expects.
    fetched.version = 0;

    json reply = update_registry({{"url", "http://h/r.json"}}, home.serving(registry_to_pretty_json(fetched)));
    // total is the overlay's size, 2: the unchanged seed entries and the blank name are not
    // stored, and the later changed entry takes the place of the seed's first. added is seed_count
    // + 1.
    EXPECT_EQ(reply, (json{{"ok", true}, {"added", seed_count + 1}, {"total", 2}, {"updated", fetched.updated}}));
    auto overlay = veloxa::discover::parse_registry_json(home.overlay());
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->version, 1u);
    // The address is stored, and the next update uses it when the request names none.
    EXPECT_EQ(overlay->source_url, "http://h/r.json");
    ASSERT_EQ(overlay->sources.size(), 2u);
    EXPECT_EQ(overlay->sources[0], changed);
    EXPECT_EQ(overlay->sources[1].name, "New Tool");

    // The next update without a url fetches the stored address, and keeps entries it does not name.
    json again = update_registry(json::object(), home.serving(one_entry));
    // One new entry joins the two kept, making 3; updated and version come from the new fetch.
    EXPECT_EQ(again, (json{{"ok", true}, {"added", 1}, {"total", 3}, {"updated", "2027-01-02"}}));
    EXPECT_NE(read_file(home.dir / "args").find("http://h/r.json"), std::string::npos);
    EXPECT_EQ(veloxa::discover::parse_registry_json(home.overlay())->version, 5u);
}

// Updates merge into what the overlay holds, so the overlay grows. One that the registry could not load
// would hide every entry in it: the update that would write one is refused and the old overlay stays.
TEST(RegistryUpdate, AnOverlayTheRegistryCouldNotLoadIsNeverWritten)
{
    UpdateHome home;
    // Every entry carries a 10,000-character note, so the byte count grows by about that much per
    // entry.
    const std::string note(10'000, 'n');
    auto entries = [&](const std::string& prefix, std::size_t bytes) {
        Registry registry{1, "2027-01-01", "", {}};
        // The loop runs while i * 10,000 < bytes, making ceil(bytes / 10,000) entries: 1,000,000
        // gives 100.
        for (std::size_t i = 0; i * note.size() < bytes; ++i)
            registry.sources.push_back({prefix + std::to_string(i), {"~/." + prefix + std::to_string(i)}, note});
        return registry;
    };
    // Near the cap, as earlier updates leave it: still loaded whole.
    Registry near = entries("kept", veloxa::discover::registry_overlay_max_bytes - 600'000);
    const std::string before = registry_to_pretty_json(near);
    write_file(home.dir / ".veloxa/registry.json", before);
    const std::size_t loaded = veloxa::discover::load_registry().sources.size();
    // Below the cap, load_registry returns the seed and every overlay entry.
    EXPECT_EQ(loaded, veloxa::discover::seed_registry().sources.size() + near.sources.size());

    // A download of 1 MB more would pass it.
    json reply = update_registry({{"url", "http://h/r.json"}},
                                 home.serving(registry_to_pretty_json(entries("more", 1'000'000))));
    EXPECT_EQ(reply["ok"], false);
    const std::string error = reply["error"];
    // The message gives the merged size and the cap, and says the file was kept.
    EXPECT_TRUE(error.starts_with("the merged registry would be ")) << error;
    EXPECT_TRUE(error.ends_with(" bytes, more than the 4194304 that ~/.veloxa/registry.json may hold; the overlay "
                                "was left as it is"))
        << error;
    EXPECT_EQ(home.overlay(), before);
}

TEST(RegistryUpdate, AnOverlayThatCannotBeReadIsLeftAsItIs)
{
    UpdateHome home;
    // A folder at the overlay's path makes reading it fail with the operating system's error.
    fs::create_directories(home.dir / ".veloxa/registry.json");
    json reply = update_registry({{"url", "http://h/r.json"}}, home.serving(one_entry));
    EXPECT_EQ(reply, (json{{"ok", false},
                           {"error", "cannot read ~/.veloxa/registry.json: Is a directory (os error 21); it was left "
                                     "as it is"}}));
    EXPECT_TRUE(fs::is_directory(home.dir / ".veloxa/registry.json"));
}

// An overlay kept in a dotfiles repository: the update writes the repository's file and the link stays.
TEST(RegistryUpdate, LinkedOverlayIsWrittenWhereItLives)
{
    UpdateHome home;
    fs::create_directories(home.dir / ".veloxa");
    fs::create_directories(home.dir / "dotfiles");
    // The link's target does not exist yet, so the update must create it through the link.
    fs::create_symlink(home.dir / "dotfiles/registry.json", home.dir / ".veloxa/registry.json"); // no file yet
    EXPECT_EQ(update_registry({{"url", "http://h/r.json"}}, home.serving(one_entry))["ok"], true);
    // Writing through the link leaves it a link, and the content lands in the dotfiles folder.
    EXPECT_TRUE(fs::is_symlink(home.dir / ".veloxa/registry.json"));
    auto written = veloxa::discover::parse_registry_json(read_file(home.dir / "dotfiles/registry.json"));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->sources.size(), 1u);
    // load_registry follows the link and sees the stored address.
    EXPECT_EQ(veloxa::discover::load_registry().source_url, "http://h/r.json");
}
