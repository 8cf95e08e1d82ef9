// The real binary run under prlimit with few file descriptors: clients that hold more connections open than
// the process may have descriptors (half-sent requests, event streams nobody reads) never keep the live
// figures from being answered.
#include "raw_http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>
#include <vector>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

constexpr int descriptor_limit = 256;
// More connections than the server may have descriptors.
constexpr int client_connections = 300;

TEST(ConnectionCapWire, LiveIsAnsweredWhileClientsHoldMoreConnectionsThanTheServerHasDescriptors)
{
    constexpr const char* prlimit = "/usr/bin/prlimit";
    if (::access(prlimit, X_OK) != 0)
        GTEST_SKIP() << "no prlimit here";
    test::TempDir home;
    const std::string limit = std::to_string(descriptor_limit);
    test::ServerProcess server(home.path(), {"--port", "0", "--db", (home / "v.db").string()}, {},
                               {prlimit, "--nofile=" + limit + ":" + limit});
    auto port = server.wait_serving(60s);
    ASSERT_TRUE(port) << server.err();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
    auto live_status = [&]() {
        return test::status_of(test::http_exchange(*port, test::make_request("GET", "/api/live", *port), 5s));
    };

    std::vector<std::unique_ptr<RawConnection>> half_sent;
    for (int k = 0; k < client_connections; ++k) {
        half_sent.push_back(std::make_unique<RawConnection>(*port));
        ASSERT_TRUE(half_sent.back()->connected());
        ASSERT_TRUE(half_sent.back()->send("GET /api/live HTTP/1.1\r\n" + host));
    }
    EXPECT_EQ(live_status(), 200);
    // The oldest of them made room.
    half_sent.front()->read({}, 5s);
    EXPECT_TRUE(half_sent.front()->closed());
    half_sent.clear();

    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int k = 0; k < client_connections; ++k) {
        streams.push_back(std::make_unique<RawConnection>(*port));
        ASSERT_TRUE(streams.back()->connected());
        ASSERT_TRUE(streams.back()->send("GET /api/stream HTTP/1.1\r\n" + host + "\r\n"));
    }
    EXPECT_EQ(live_status(), 200);
    streams.front()->read({}, 5s);
    EXPECT_TRUE(streams.front()->closed());
    // The newest stream is still served.
    EXPECT_NE(streams.back()->read(": keepalive\n\n", 5s).find(": keepalive\n\n"), std::string::npos);

    EXPECT_FALSE(server.wait_exit(0ms));
}

} // namespace
} // namespace veloxa
