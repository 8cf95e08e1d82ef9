// The real server over a pi home while a session is forked (the fork's file copies the source's entries) and,
// while the server is stopped, resumed by pi in its current format (the file rewritten whole, shorter, then
// appended to): every reply counts once live, after the restart, after a rescan, and as --scan finds them.
#include "pi_fixtures.hpp"
#include "server_home_test.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace veloxa {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::PiUsage;

// Per session: the number of records and the sums of i, o and c.
using Totals = std::map<std::string, std::array<std::int64_t, 4>>;

Totals totals_of(const json& records)
{
    Totals totals;
    for (const json& record : records) {
        auto& sums = totals[record["s"].get<std::string>()];
        sums[0] += 1;
        sums[1] += record["i"].get<std::int64_t>();
        sums[2] += record["o"].get<std::int64_t>();
        sums[3] += record["c"].get<std::int64_t>();
    }
    return totals;
}

const std::string sid = "0199a213-81c0-7800-8aa1-bc0a1e3d7f3c";
const std::string fork_sid = "0199a214-5b2e-7000-8000-00000000f0f1";
const std::string model_name = "claude-sonnet-4-5";

class PiE2e : public test::ServerHomeTest {
protected:
    fs::path session(const std::string& started, const std::string& id) const
    {
        return home / ".pi/agent/sessions/--w-app--" / (started + "_" + id + ".jsonl");
    }

    // The source session's entries up to its third reply, in pi's older format or its current one: 40
    // extension messages stand before the first reply, each five bytes longer in the older format.
    std::vector<std::string> source_entries(int version) const
    {
        std::vector<std::string> lines{test::pi_user("a1000001", "", test::pi_time(1), "Add a test")};
        std::string parent = "a1000001";
        for (int k = 0; k < 40; ++k) {
            const std::string id = "e" + std::to_string(1000000 + k);
            lines.push_back(test::pi_extension_message(id, parent, test::pi_time(1), version));
            parent = id;
        }
        lines.push_back(test::pi_reply("a1000002", parent, test::pi_time(2), model_name, {100, 20, 800, 50}));
        lines.push_back(test::pi_user("a1000003", "a1000002", test::pi_time(3), "Run it"));
        lines.push_back(test::pi_reply("a1000004", "a1000003", test::pi_time(4), model_name, {7, 3, 0, 0}));
        return lines;
    }

    static void append(const fs::path& file, const std::string& line)
    {
        std::ofstream(file, std::ios::binary | std::ios::app) << line << "\n";
    }

    void expect(const std::string& session_key, const PiUsage& usage)
    {
        auto& sums = expected_[session_key];
        sums[0] += 1;
        sums[1] += usage.input + usage.cache_read + usage.cache_write;
        sums[2] += usage.output;
        sums[3] += usage.cache_read;
    }

    void expect_totals(const char* step)
    {
        std::size_t count = 0;
        for (const auto& [session_key, sums] : expected_)
            count += static_cast<std::size_t>(sums[0]);
        EXPECT_EQ(totals_of(test::wait_data_records(port, count)), expected_) << step;
    }

    Totals expected_;
};

TEST_F(PiE2e, EveryReplyCountsOnceThroughAForkAndARewriteAsScanFindsThem)
{
    const fs::path source = session("2025-12-01T10-00-00-000Z", sid);
    const std::string cwd = (home / "app").string();
    const std::vector<std::string> older = source_entries(2);
    test::write_file(source, test::pi_lines({test::pi_header(sid, test::pi_time(0), cwd, 2)}) +
                                 test::pi_lines({older.begin(), older.end() - 2}));
    expect("bc0a1e3d7f3c", {100, 20, 800, 50});
    start();
    expect_totals("first pass");

    append(source, older[older.size() - 2]);
    append(source, older.back());
    expect("bc0a1e3d7f3c", {7, 3, 0, 0});
    expect_totals("live");

    // /fork at the last reply: a new file with the source's entries and then the fork's own.
    const fs::path fork = session("2025-12-01T10-05-00-000Z", fork_sid);
    test::write_file(fork, test::pi_lines({test::pi_header(fork_sid, test::pi_time(300), cwd, 3, source.string())}) +
                               test::pi_lines(source_entries(3)) +
                               test::pi_lines({test::pi_user("b2000001", "a1000004", test::pi_time(301), "Other way"),
                                               test::pi_reply("b2000002", "b2000001", test::pi_time(302), model_name,
                                                              {5, 5, 0, 0})}));
    expect("00000000f0f1", {5, 5, 0, 0});
    expect_totals("a fork appears");
    server->stop();

    // Resumed while the server is down: rewritten whole in the current format (200 bytes shorter), then a
    // question and a reply that begins before the position read up to.
    {
        std::ofstream rewrite(source, std::ios::binary | std::ios::trunc);
        rewrite << test::pi_lines({test::pi_header(sid, test::pi_time(0), cwd, 3)}) + test::pi_lines(source_entries(3));
    }
    append(source, test::pi_user("a1000005", "a1000004", test::pi_time(600), "Go on"));
    append(source, test::pi_reply("a1000006", "a1000005", test::pi_time(601), model_name, {11, 2, 40, 0}));
    expect("bc0a1e3d7f3c", {11, 2, 40, 0});
    append(fork, test::pi_reply("b2000003", "b2000002", test::pi_time(603), model_name, {3, 1, 0, 0}));
    expect("00000000f0f1", {3, 1, 0, 0});
    start();
    expect_totals("after a restart");

    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_NE(test::body_of(reply).find(R"("ok":true)"), std::string::npos) << reply;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a pass or two over everything read again
    expect_totals("after a rescan");
    server->stop();

    test::ServerProcess scan(home.path(), {"--scan"});
    ASSERT_EQ(scan.wait_exit(std::chrono::seconds(60)), 0) << scan.err();
    EXPECT_EQ(totals_of(json::parse(scan.out())["records"]), expected_) << "--scan";
}

} // namespace
} // namespace veloxa
