// The registry routes of the running server under a temporary home, downloading with the real curl from a
// small HTTP server of the test's own on the loopback interface: every failure the wire can show, the
// merge and pruning against the seed, the overlay as the registry then shows it, and an address with glob
// characters requested literally.
#include "discover/registry.hpp"
#include "model/unicode_text.hpp"
#include "server_process.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace veloxa;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Answers each request with the page set for its target (404 with an HTML page for any other) and records
// the targets asked for. One request per connection.
class RegistryHost {
public:
    RegistryHost()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RegistryHost()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
    void set_page(const std::string& target, std::string body)
    {
        std::lock_guard lock(mutex_);
        pages_[target] = std::move(body);
    }
    std::vector<std::string> targets()
    {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd waiter{fd_, POLLIN, 0};
            if (::poll(&waiter, 1, 50) <= 0)
                continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                answer(client);
                ::close(client);
            }
        }
    }
    void answer(int client)
    {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd waiter{client, POLLIN, 0};
            if (::poll(&waiter, 1, 2000) <= 0)
                return;
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t start = request.find(' ') + 1;
        const std::string target = request.substr(start, request.find(' ', start) - start);
        std::string status = "200 OK";
        std::string body;
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            auto page = pages_.find(target);
            if (page != pages_.end()) {
                body = page->second;
            } else {
                status = "404 Not Found";
                body = "<html><body>404 not found</body></html>";
            }
        }
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::vector<std::string> targets_;
};

// A port that nothing listens on: bound once and closed again.
std::uint16_t closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct RunningServer {
    explicit RunningServer(const fs::path& home, std::vector<std::string> environment = {})
        : process(home, {"--port", "0"}, std::move(environment))
    {
        port = process.wait_serving(20s).value_or(0);
    }
    json get(std::string_view target) { return test::get_json(port, target); }
    json post(std::string_view target, const json& body) { return test::post_json(port, target, body); }

    test::ServerProcess process;
    std::uint16_t port = 0;
};

} // namespace

TEST(RegistryApiWire, WithoutOverlayOrAddressTheSeedAloneAndNoDownload)
{
    test::TempDir home;
    RunningServer server(home.path());
    ASSERT_NE(server.port, 0) << server.process.err();
    const discover::Registry seed = discover::seed_registry();

    json shown = server.get("/api/registry");
    EXPECT_EQ(shown["local_overlay"], false);
    EXPECT_EQ(shown["fetched_from"], "");
    EXPECT_EQ(shown["source_url"], "");
    EXPECT_EQ(shown["default_url"], "");
    EXPECT_EQ(shown["config_path"], "~/.veloxa/registry.json");
    EXPECT_EQ(shown["version"], seed.version);
    EXPECT_EQ(shown["updated"], seed.updated);
    EXPECT_EQ(shown["count"], seed.sources.size());
    EXPECT_EQ(shown["hits"], 0);
    ASSERT_EQ(shown["sources"].size(), seed.sources.size());
    EXPECT_EQ(shown["sources"][0], (json{{"name", seed.sources[0].name}, {"paths", seed.sources[0].paths},
                                         {"note", seed.sources[0].note}, {"exists", false}}));

    for (const json& body : {json::object(), json{{"url", 5}}, json{{"url", "ftp://127.0.0.1/r.json"}}})
        EXPECT_EQ(server.post("/api/registry/update", body), (json{{"ok", false}, {"error", "give an http(s) url"}}))
            << body.dump();

    // An overlay that does not parse is there, but shows nothing.
    test::write_file(home / ".veloxa/registry.json", "{not json");
    shown = server.get("/api/registry");
    EXPECT_EQ(shown["local_overlay"], true);
    EXPECT_EQ(shown["count"], seed.sources.size());
}

TEST(RegistryApiWire, DownloadFailuresMergePruneAndTheOverlayShown)
{
    test::TempDir home;
    RegistryHost host;
    RunningServer server(home.path(), {"VELOXA_REGISTRY_URL=" + host.url("/registry.json")});
    ASSERT_NE(server.port, 0) << server.process.err();
    EXPECT_EQ(server.get("/api/registry")["default_url"], host.url("/registry.json"));
    EXPECT_EQ(server.get("/api/registry")["source_url"], host.url("/registry.json"));

    // Failures leave no overlay behind.
    host.set_page("/empty.json", R"({"version":1,"sources":[]})");
    host.set_page("/bytes.json", "\xff\xfe");
    const std::pair<std::string, std::string> failures[] = {
        {host.url("/missing.json"), "not a registry json ({version, sources:[{name,paths}]})"},
        {host.url("/empty.json"), "registry had no sources"},
        {host.url("/bytes.json"), "response was not utf-8"},
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/r.json", "fetch failed: exit status: 7"},
    };
    for (const auto& [url, error] : failures)
        EXPECT_EQ(server.post("/api/registry/update", {{"url", url}}), (json{{"ok", false}, {"error", error}})) << url;
    EXPECT_FALSE(fs::exists(home / ".veloxa/registry.json"));

    // The seed again (one twin in other capitals), a blank name and one new entry: only the new one stays.
    discover::Registry served = discover::seed_registry();
    const std::size_t seed_count = served.sources.size();
    served.sources[0].name = model::unicode_upper(served.sources[0].name);
    served.sources.push_back({"   ", {"~/blank"}, ""});
    served.sources.push_back({"Acme Tool", {"~/missing", "~/work/acme"}, "n"});
    served.version = 3;
    host.set_page("/registry.json", discover::registry_to_pretty_json(served));
    fs::create_directories(home / "work/acme");

    json updated = server.post("/api/registry/update", json::object());
    EXPECT_EQ(updated, (json{{"ok", true}, {"added", seed_count + 1}, {"total", 1}, {"updated", served.updated}}));
    auto overlay = discover::parse_registry_json(test::read_file(home / ".veloxa/registry.json"));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(*overlay, (discover::Registry{3, served.updated, host.url("/registry.json"), {served.sources.back()}}));

    json shown = server.get("/api/registry");
    EXPECT_EQ(shown["local_overlay"], true);
    EXPECT_EQ(shown["fetched_from"], host.url("/registry.json"));
    EXPECT_EQ(shown["source_url"], host.url("/registry.json"));
    EXPECT_EQ(shown["version"], 1); // the seed's: the overlay's version is not shown
    EXPECT_EQ(shown["count"], seed_count + 1);
    EXPECT_EQ(shown["hits"], 1); // the second path of the new entry exists
    EXPECT_EQ(shown["sources"].back(), (json{{"name", "Acme Tool"}, {"paths", {"~/missing", "~/work/acme"}},
                                             {"note", "n"}, {"exists", true}}));

    // An address with glob characters is one request for exactly that target; the next update without a
    // url fetches the address stored by this one.
    host.set_page("/reg[1-2].json", R"({"version":1,"updated":"2027-01-02","sources":[{"name":"Zed","paths":["~/.zed"]}]})");
    EXPECT_EQ(server.post("/api/registry/update", {{"url", host.url("/reg[1-2].json")}}),
              (json{{"ok", true}, {"added", 1}, {"total", 2}, {"updated", "2027-01-02"}}));
    EXPECT_EQ(server.post("/api/registry/update", json::object())["ok"], true);
    std::vector<std::string> asked = host.targets();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/reg[1-2].json"), 2);
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const std::string& t) { return t.starts_with("/reg1"); }), 0);

    // An overlay that cannot be written is a reply; so is one that cannot be read, which is left as it is.
    const fs::path overlay_file = home / ".veloxa/registry.json";
    fs::remove(overlay_file);
    fs::create_symlink(home / "no-such-folder/registry.json", overlay_file);
    EXPECT_EQ(server.post("/api/registry/update", {{"url", host.url("/reg[1-2].json")}}),
              (json{{"ok", false}, {"error", "cannot write ~/.veloxa/registry.json"}}));
    fs::remove(overlay_file);
    fs::create_directories(overlay_file);
    EXPECT_EQ(server.post("/api/registry/update", {{"url", host.url("/reg[1-2].json")}}),
              (json{{"ok", false},
                    {"error", "cannot read ~/.veloxa/registry.json: Is a directory (os error 21); it was left as it is"}}));
    EXPECT_TRUE(fs::is_directory(overlay_file));
}
