// The real server over a home whose OpenCode databases gain a fork while it runs, answers while it is
// stopped and a database of another channel: every answer counts once, in the session that gave it, across a
// restart and a rescan, and --scan finds the same sums. Over a store that the older counting rules wrote,
// what OpenCode did since counts once too.
#include "opencode_fixtures.hpp"
#include "server_home_test.hpp"
#include "state/store/store.hpp"
#include "state/store/stored_values.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace veloxa {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// OpenCode's records as "session i o c", in order.
std::vector<std::string> opencode_records(const json& records)
{
    std::vector<std::string> shown;
    for (const json& r : records) {
        if (r["a"] != 4)
            continue;
        shown.push_back(r["s"].get<std::string>() + " " + std::to_string(r["i"].get<std::int64_t>()) + " " +
                        std::to_string(r["o"].get<std::int64_t>()) + " " + std::to_string(r["c"].get<std::int64_t>()));
    }
    std::sort(shown.begin(), shown.end());
    return shown;
}

// Per session: the sums of i, o and c.
std::map<std::string, std::array<std::int64_t, 3>> sums_of(const json& records)
{
    std::map<std::string, std::array<std::int64_t, 3>> sums;
    for (const json& r : records) {
        auto& s = sums[r["s"].get<std::string>()];
        s[0] += r["i"].get<std::int64_t>();
        s[1] += r["o"].get<std::int64_t>();
        s[2] += r["c"].get<std::int64_t>();
    }
    return sums;
}

class OpenCodeE2e : public test::ServerHomeTest {
protected:
    fs::path folder() const { return home / ".local/share/opencode"; }

    // Writes the database anew, as a copy of what OpenCode holds now.
    void write(const test::OpenCodeHistory& history, const std::string& name = "opencode.db")
    {
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(folder() / (name + suffix));
        history.write_database(folder() / name, true);
    }

    std::vector<std::string> wait_records(std::size_t count)
    {
        return opencode_records(test::wait_data_records(port, count));
    }
};

TEST_F(OpenCodeE2e, AForkCountsOnlyItsOwnAnswersLiveAfterARestartAndARescan)
{
    test::OpenCodeHistory history;
    history.session("ses_src", 1775000000000);
    history.turn("ses_src", "msg_1", 1775000100000, {100, 50, 20, 1000, 10, false});
    history.turn("ses_src", "msg_2", 1775000200000, {200, 30, 40, 2000, 0, true});
    write(history);
    start();
    EXPECT_EQ(wait_records(1), (std::vector<std::string>{"ses_src 3310 120 3000"})) << "first pass";

    // A fork appears while the server runs: only its own answer counts.
    history.fork("ses_src", "ses_fork", 1775000300000);
    history.turn("ses_fork", "msg_3", 1775000400000, {7, 3, 5, 500, 0, true});
    write(history);
    EXPECT_EQ(wait_records(2), (std::vector<std::string>{"ses_fork 507 8 500", "ses_src 3310 120 3000"})) << "fork";
    server->stop();

    // While it is stopped, the fork answers again and a beta build starts a session of its own in its database.
    history.turn("ses_fork", "msg_4", 1775000500000, {11, 2, 0, 0, 0, true});
    write(history);
    test::OpenCodeHistory beta;
    beta.session("ses_beta", 1775000600000);
    beta.turn("ses_beta", "msg_5", 1775000600000, {1, 1, 1, 0, 0, true});
    write(beta, "opencode-beta.db");
    start();
    const std::vector<std::string> all{"ses_beta 1 2 0", "ses_fork 11 2 0", "ses_fork 507 8 500",
                                       "ses_src 3310 120 3000"};
    EXPECT_EQ(wait_records(4), all) << "after a restart";

    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a pass or two over everything read again
    EXPECT_EQ(opencode_records(test::get_json(port, "/api/data")["records"]), all) << "after a rescan";
    const json live = test::get_json(port, "/api/data")["records"];
    server->stop();

    test::ServerProcess scan(home.path(), {"--scan"});
    ASSERT_EQ(scan.wait_exit(std::chrono::seconds(60)), 0) << scan.err();
    EXPECT_EQ(sums_of(json::parse(scan.out())["records"]), sums_of(live)) << "--scan";
}

// A store written when Veloxa counted by older rules (a fork's copies in both sessions, the output without
// the reasoning stored apart), and OpenCode used while no server ran: the sessions' growth since counts once,
// by those rules, and a restart and a rescan add nothing.
TEST_F(OpenCodeE2e, WhatOpenCodeDidSinceAStoreOfTheOlderRulesCountsOnceAcrossARestartAndARescan)
{
    {
        auto opened = state::open_store((home / "v.db").string());
        ASSERT_TRUE(opened) << opened.error();
        const std::tuple<const char*, int, int, int> stored[] = {{"ses_src", 3310, 80, 3000},
                                                                 {"ses_fork", 3817, 83, 3500}};
        for (const auto& [session, i, o, c] : stored) {
            model::UsageRecord counted;
            counted.agent = model::AgentId::opencode;
            counted.model = "gpt-5";
            counted.t = 1775000401000;
            counted.input = i;
            counted.output = o;
            counted.cached = c;
            counted.session = session;
            counted.project = "/work/app";
            ASSERT_EQ(state::insert_record(**opened, counted).value(), state::Insertion::added);
        }
        ASSERT_TRUE(state::kv_set(**opened, state::stored::opencode_totals.key,
                                  R"({"ses_fork":[3817,83,3500],"ses_src":[3310,80,3000]})")
                        .has_value());
    }
    test::OpenCodeHistory history = test::forked_opencode_history();
    // since that server's last reading:
    history.turn("ses_fork", "msg_4", 1775000500000, {11, 2, 6, 0, 0, true});
    history.fork("ses_fork", "ses_fork2", 1775000600000);
    history.turn("ses_src", "msg_5", 1775000700000, {40, 4, 9, 100, 0, true});
    history.turn("ses_fork2", "msg_6", 1775000800000, {1, 1, 1, 0, 0, true});
    write(history);
    start();
    const std::vector<std::string> all{"ses_fork 11 2 0", "ses_fork 3817 83 3500", "ses_fork2 1 2 0",
                                       "ses_src 140 4 100", "ses_src 3310 80 3000"};
    EXPECT_EQ(wait_records(5), all) << "first pass";

    start();
    EXPECT_EQ(wait_records(5), all) << "after a restart";
    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a pass or two over everything read again
    EXPECT_EQ(opencode_records(test::get_json(port, "/api/data")["records"]), all) << "after a rescan";

    // Later growth counts by the current rules: the output with the reasoning stored apart.
    history.turn("ses_fork", "msg_7", 1775000900000, {5, 1, 2, 0, 0, true});
    write(history);
    std::vector<std::string> grown = all;
    grown.push_back("ses_fork 5 3 0");
    std::sort(grown.begin(), grown.end());
    EXPECT_EQ(wait_records(6), grown) << "live";
}

} // namespace
} // namespace veloxa
