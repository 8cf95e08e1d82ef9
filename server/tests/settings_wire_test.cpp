// Settings against the real binary when the store cannot grow: the change answers with `error` and the
// settings still in force, is not made, and the next change that can be written is what a restart finds.
#include "raw_http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A small tmpfs mounted on a folder of its own while the object lives (only root may mount one).
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& where, std::string_view size) : where_(where)
    {
        std::filesystem::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + std::string(size)).c_str()) == 0;
        if (!mounted_)
            error_ = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Writes `file` until the disk refuses more; returns whether it ended on ENOSPC.
    bool fill(const std::filesystem::path& file) const
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const std::string block(64 * 1024, 'f');
        bool full = false;
        for (;;) {
            ssize_t written = ::write(fd, block.data(), block.size());
            if (written < 0) {
                full = errno == ENOSPC;
                break;
            }
            if (written == 0)
                break;
        }
        ::close(fd);
        return full;
    }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
    std::string error_;
};

std::string post_settings(std::uint16_t port, const json& body)
{
    return test::body_of(test::http_exchange(
        port, test::make_request("POST", "/api/settings", port, "Content-Type: application/json\r\n", body.dump())));
}

TEST(SettingsWire, ChangeThatCannotBeStoredIsReportedAndNotMade)
{
    test::TempDir home;
    SmallDisk disk(home / "disk", "2m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "); the unit test covers the reply";
    const auto db = home / "disk/veloxa.db";
    const std::vector<std::string> args = {"--port", "0", "--db", db.string()};
    {
        test::ServerProcess server(home.path(), args);
        auto port = server.wait_serving(60s);
        ASSERT_TRUE(port) << server.err();
        ASSERT_TRUE(disk.fill(home / "disk/filler"));

        // A value larger than the journal already holds, so storing it needs new space.
        const std::size_t journal = std::filesystem::file_size(home / "disk/veloxa.db-wal");
        const std::string large(journal + 256 * 1024, 'z');
        json reply = json::parse(post_settings(*port, {{"lang", large}, {"theme", "dark"}}), nullptr, false);
        ASSERT_TRUE(reply.is_object()) << reply;
        EXPECT_EQ(reply, json({{"error", "settings not stored: database or disk is full"},
                               {"lang", "sys"},
                               {"theme", "auto"}}));
        json held = json::parse(test::body_of(test::http_exchange(*port, test::make_request("GET", "/api/settings", *port))),
                                nullptr, false);
        EXPECT_EQ(held, json({{"lang", "sys"}, {"theme", "auto"}}));
        json live = json::parse(test::body_of(test::http_exchange(*port, test::make_request("GET", "/api/live", *port))),
                                nullptr, false);
        EXPECT_EQ(live.value("settings", json()), held);
        EXPECT_NE(server.err().find("settings not stored: database or disk is full\n"), std::string::npos);

        // Room again: the next change is stored and answers without `error`.
        std::filesystem::remove(home / "disk/filler");
        EXPECT_EQ(post_settings(*port, {{"lang", "en"}}), R"({"lang":"en","theme":"auto"})");
    }
    test::ServerProcess again(home.path(), args);
    auto port = again.wait_serving(60s);
    ASSERT_TRUE(port) << again.err();
    EXPECT_EQ(test::body_of(test::http_exchange(*port, test::make_request("GET", "/api/settings", *port))),
              R"({"lang":"en","theme":"auto"})");
}

} // namespace
} // namespace veloxa
