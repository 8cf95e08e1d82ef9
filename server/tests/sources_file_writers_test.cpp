// Every writer of ~/.veloxa/sources.json (the save and remove routes, the probe by name, discovery and the
// save itself) against the files a user may really have: one they cannot read, which must never be written
// over, and one linked in from a dotfiles repository, which must be written where it lives.
#include "api/custom_routes.hpp"
#include "services/probe_by_name.hpp"
#include "model/custom_sources.hpp"
#include "discover/discovery.hpp"
#include "discover_fixture.hpp"
#include "state/app_state.hpp"
#include "state/store/store.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace veloxa;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<state::AppState> empty_state()
{
    auto app = std::make_shared<state::AppState>();
    app->store = state::open_store(":memory:").value();
    return app;
}

model::CustomFile sources_file(int count)
{
    model::CustomFile file;
    file.version = 1;
    for (int i = 0; i < count; ++i)
        file.sources.push_back({"s" + std::to_string(i), "S" + std::to_string(i), true, "~/s" + std::to_string(i), "", {}});
    return file;
}

// Runs `work` in a child process as the user "nobody" and gives back the lines it wrote.
std::vector<std::string> as_nobody(const std::function<std::vector<std::string>()>& work)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return {"no user nobody"};
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {"no pipe"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
        std::string out;
        for (const std::string& line : work())
            out += line + "\n";
        if (::write(pipe_fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            ::_exit(3);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        lines.push_back("child failed: " + std::to_string(status));
    return lines;
}

} // namespace

// A sources file of 51 sources that only its owner may read, in a folder anyone may write to (so a writer
// could replace it): as another user, every writer refuses with the reason and the file stays as it was.
TEST(SourcesFileWriters, FileThatCannotBeReadIsNeverWrittenOver)
{
    test::IsolatedHome home;
    const fs::path h = home.dir.path();
    test::write_usage_file(h / "logs/a.jsonl");
    test::write_usage_file(h / ".local/share/newtool/run7.log", 2); // found by discovery's content scan
    ASSERT_FALSE(model::save_custom_file(sources_file(51)));
    const fs::path file = model::custom_file_path();
    const std::string before = test::read_file(file);
    fs::permissions(h, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(h / ".veloxa", fs::perms::all);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    auto app = empty_state();

    const std::vector<std::string> replies = as_nobody([&] {
        api::Request save;
        save.json_body = {{"name", "Logs"}, {"path", (h / "logs/*.jsonl").string()}};
        api::Request remove;
        remove.json_body = {{"id", "s0"}};
        services::ProbeByNameSteps steps{
            [&](std::string_view) { return json{{"best", {{"path", (h / "logs/a.jsonl").string()}}}}; }};
        std::vector<std::string> out = {
            json::parse(api::handle_api_custom_save(save, app).body).dump(),
            json::parse(api::handle_api_custom_remove(remove, app).body).dump(),
            services::probe_named_source({{"name", "Zork"}}, steps).dump(),
            model::save_custom_file(sources_file(1)).message(),
        };
        for (const json& group : discover::discover_sources(discover::DiscoveryMode::apply))
            out.push_back(group["name"].get<std::string>() + " added " + group["added"].dump());
        return out;
    });

    const std::string refusal = json{{"ok", false},
                                     {"error", "cannot read config ~/.veloxa/sources.json: Permission denied (os error "
                                               "13); it was left as it is, so no source was changed"}}
                                    .dump();
    EXPECT_EQ(replies, (std::vector<std::string>{refusal, refusal, refusal, "Permission denied", "Newtool added false"}));
    EXPECT_EQ(test::read_file(file), before);
    EXPECT_EQ(model::load_custom_file().sources.size(), 51u);
    EXPECT_EQ(std::distance(fs::directory_iterator(h / ".veloxa"), {}), 1); // nothing beside it either
}

// Even for root some files cannot be read: a folder where the file should be.
TEST(SourcesFileWriters, FolderInThePlaceOfTheFileIsLeftAsItIs)
{
    test::IsolatedHome home;
    test::write_usage_file(home.dir / "logs/a.jsonl");
    fs::create_directories(model::custom_file_path());
    api::Request save;
    save.json_body = {{"path", (home.dir / "logs/*.jsonl").string()}};
    EXPECT_EQ(json::parse(api::handle_api_custom_save(save, empty_state()).body)["error"],
              "cannot read config ~/.veloxa/sources.json: Is a directory (os error 21); it was left as it is, so no "
              "source was changed");
    EXPECT_TRUE(fs::is_directory(model::custom_file_path()));
}

// ~/.veloxa/sources.json linked to a dotfiles repository: saves and removals write the repository's file,
// the link stays, and an invalid file there is kept aside beside it.
TEST(SourcesFileWriters, LinkedFileIsWrittenWhereItLives)
{
    test::IsolatedHome home;
    const fs::path h = home.dir.path();
    test::write_usage_file(h / "logs/a.jsonl");
    const fs::path linked = h / "dotfiles/veloxa/sources.json";
    ASSERT_FALSE(model::save_custom_file(sources_file(1), linked));
    fs::create_directories(h / ".veloxa");
    fs::create_symlink("../dotfiles/veloxa/sources.json", model::custom_file_path());
    auto app = empty_state();

    api::Request save;
    save.json_body = {{"name", "Logs"}, {"path", (h / "logs/*.jsonl").string()}};
    ASSERT_EQ(json::parse(api::handle_api_custom_save(save, app).body)["ok"], true);
    EXPECT_TRUE(fs::is_symlink(model::custom_file_path()));
    EXPECT_EQ(model::load_custom_file(linked).sources.size(), 2u);

    test::write_file(linked, "{broken");
    api::Request remove;
    remove.json_body = {{"id", "s0"}};
    ASSERT_EQ(json::parse(api::handle_api_custom_remove(remove, app).body)["ok"], true);
    EXPECT_TRUE(fs::is_symlink(model::custom_file_path()));
    EXPECT_EQ(model::load_custom_file(linked).removed, std::vector<std::string>{"s0"});
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(linked.parent_path()))
        beside.push_back(entry.path().filename().string());
    ASSERT_EQ(beside.size(), 2u);
    std::sort(beside.begin(), beside.end());
    EXPECT_TRUE(beside[1].starts_with("sources.json.invalid-")) << beside[1];
    EXPECT_EQ(test::read_file(linked.parent_path() / beside[1]), "{broken");
}
