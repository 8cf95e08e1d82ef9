#pragma once

// A test fixture that runs the real server over a temporary HOME with its store in that HOME: `start` (re)starts
// it and waits until it serves, so a test can write transcripts, restart the server and look at what it counts.
#include "server_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veloxa::test {

class ServerHomeTest : public ::testing::Test {
protected:
    // Stops a running server, then starts one on a port of the system's choice with the "NAME=value" texts of
    // `environment` added to its environment; the test fails when it does not serve.
    void start(std::vector<std::string> environment = {})
    {
        server.reset();
        server = std::make_unique<ServerProcess>(
            home.path(), std::vector<std::string>{"--port", "0", "--db", (home / "v.db").string()},
            std::move(environment));
        auto bound = server->wait_serving(server_start_limit);
        ASSERT_TRUE(bound) << "exit status " << server->wait_exit(std::chrono::milliseconds(0)).value_or(-1) << "\n"
                           << server->err();
        port = *bound;
    }

    TempDir home;
    std::unique_ptr<ServerProcess> server;
    std::uint16_t port = 0;
};

} // namespace veloxa::test
