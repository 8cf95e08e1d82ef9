/*
 * Checks the parts of AppCore that talk to the remote service: the telemetry ping, leaderboard
 * submission and lookup, the choice of service address, and the rank line shown to the user.
 * ServiceFixture runs two fake HTTP servers, the app's own data server and the remote service, and
 * builds the core through CoreFixture with fake time and preferences. Tests drive the core through
 * its telemetry, leaderboard and backend parts, then inspect the requests each server saw, the
 * stored preferences and the signals emitted. Requests complete asynchronously, so results are
 * awaited with waitFor or settle.
 */
#include "core/app_core.hpp"
#include "core/service.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>

namespace veloxa::app {
namespace {

using namespace std::chrono_literals;

QJsonObject bodyOf(const test::SeenRequest& request)
{
    // A body that is not a JSON object yields an empty object, so field checks simply fail.
    return QJsonDocument::fromJson(request.body).object();
}

struct ServiceFixture : ::testing::Test {
    test::FakeHttpServer server;   // the app's own server
    test::FakeHttpServer service;  // the maker's service
    test::CoreFixture fx;
    AppCore* core = nullptr;
    // The core is built from both servers' base addresses before each test.
    void SetUp() override { core = &fx.makeCore(server.base(), service.base()); }
};

TEST_F(ServiceFixture, FirstPingOfAFreshInstall)
{
    service.answer("/api/ping", "{}");
    core->start();
    // At 2900 ms after start nothing is sent; the ping goes out once 3000 ms have passed.
    fx.time.advance(2900ms);
    test::settle(100);
    EXPECT_EQ(service.seenFor("/api/ping").size(), 0);
    fx.time.advance(100ms);
    ASSERT_TRUE(test::waitFor([&] { return service.seenFor("/api/ping").size() == 1; }));
    test::SeenRequest ping = service.seenFor("/api/ping").first();
    EXPECT_EQ(ping.method, "POST");
    EXPECT_EQ(ping.headers.value("content-type"), "application/json");
    QJsonObject body = bodyOf(ping);
    // keys() is sorted, so this checks the exact set of fields, with none extra.
    EXPECT_EQ(body.keys(), QStringList({"arch", "lang", "os", "os_ver", "theme", "uid", "uptime_s", "ver"}));
    // A fresh install has no uid: the ping creates one of u- plus eight hex digits and stores it.
    EXPECT_TRUE(QRegularExpression("^u-[0-9a-f]{8}$").match(body.value("uid").toString()).hasMatch());
    EXPECT_EQ(fx.prefs->storedText(Pref::Uid), body.value("uid").toString());
    EXPECT_EQ(body.value("ver"), "1.2.3");
    EXPECT_EQ(body.value("os"), "Linux");
    EXPECT_EQ(body.value("os_ver"), "6.1.0");
    EXPECT_EQ(body.value("arch"), "x86_64");
    EXPECT_EQ(body.value("lang"), "en");
    EXPECT_EQ(body.value("theme"), "auto");
    // The first ping reports 0 s of uptime.
    EXPECT_EQ(body.value("uptime_s").toInteger(-1), 0);

}

TEST_F(ServiceFixture, UptimeCountsFromTheFirstPing)
{
    service.answer("/api/ping", "{}");
    fx.time.advance(1000s); // the process has run a while before the first ping
    core->telemetry().pingTelemetry();
    // 90.5 s later the uptime reads 90. It counts in whole seconds from the first ping, not from
    // the 1000 s the process had already run.
    fx.time.advance(90500ms);
    core->telemetry().pingTelemetry();
    ASSERT_TRUE(test::waitFor([&] { return service.seenFor("/api/ping").size() == 2; }));
    QJsonObject first = bodyOf(service.seenFor("/api/ping")[0]);
    QJsonObject later = bodyOf(service.seenFor("/api/ping")[1]);
    EXPECT_EQ(first.value("uptime_s").toInteger(-1), 0);
    EXPECT_EQ(later.value("uptime_s").toInteger(-1), 90);
    // The stored uid is reused, not created anew.
    EXPECT_EQ(later.value("uid"), first.value("uid"));
}

TEST_F(ServiceFixture, PingOffSendsNothingUntilTurnedOn)
{
    fx.prefs->setFlag(Pref::TelemetryOn, false);
    QSignalSpy menu(core, &AppCore::statusMenuChanged);
    // With telemetry off, neither a direct ping nor a refresh sends anything.
    core->telemetry().pingTelemetry();
    core->refreshNow();
    test::settle(150);
    EXPECT_EQ(service.seenFor("/api/ping").size(), 0);
    // Turning it on stores the flag, signals one menu change and pings at once.
    core->telemetry().toggleTelemetry();
    EXPECT_TRUE(fx.prefs->flag(Pref::TelemetryOn));
    EXPECT_EQ(menu.size(), 1);
    ASSERT_TRUE(test::waitFor([&] { return service.seenFor("/api/ping").size() == 1; }));
    // Off again: the toggle stores false and sends nothing.
    core->telemetry().toggleTelemetry();
    test::settle(100);
    EXPECT_EQ(service.seenFor("/api/ping").size(), 1);
}

TEST(ServiceAddresses, OnlyValidHttpAddressesAreUsed)
{
    // Only an http or https address with a host that parses is accepted. A bare path, another
    // scheme, an empty host or a space in the host are refused.
    EXPECT_FALSE(serviceUrl("/api/ping"));          // no built-in address
    EXPECT_FALSE(serviceUrl("ftp://host/api/ping"));
    EXPECT_FALSE(serviceUrl("https:///api/ping"));
    EXPECT_FALSE(serviceUrl("http://exa mple.com/api/ping"));
    EXPECT_TRUE(serviceUrl("https://example.com/api/ping"));
    EXPECT_TRUE(serviceUrl("http://127.0.0.1:9/api/ping"));
}

TEST(ServiceAddresses, SystemVersionHasThreeParts)
{
    // Keeps the first numeric parts, pads to three with zeros, and falls back to 0.0.0 when none
    // are found.
    EXPECT_EQ(osVersionString("6.1.0-18-amd64"), "6.1.0");
    EXPECT_EQ(osVersionString("5.15"), "5.15.0");
    EXPECT_EQ(osVersionString("weird"), "0.0.0");
}

TEST(ServiceAddresses, OverridesIdAndVersion)
{
    test::CoreFixture fx;
    AppCore& core = fx.makeCore("http://127.0.0.1:1", "https://built.in");
    // An empty stored telemetry address falls back to the built-in one.
    EXPECT_EQ(core.telemetry().telURL(), "https://built.in");
    fx.prefs->setText(Pref::TelemetryUrl, "");
    EXPECT_EQ(core.telemetry().telURL(), "https://built.in");
    fx.prefs->setText(Pref::TelemetryUrl, "http://mine");
    EXPECT_EQ(core.telemetry().telURL(), "http://mine");
    // The leaderboard uses the telemetry address until it has one of its own.
    EXPECT_EQ(core.leaderboard().lbURL(), "http://mine");
    fx.prefs->setText(Pref::LeaderboardUrl, "http://board");
    EXPECT_EQ(core.leaderboard().lbURL(), "http://board");

    // A stored empty uid is returned as is. Only a removed uid is generated, and then the same
    // value comes back each time.
    fx.prefs->setText(Pref::Uid, "");
    EXPECT_EQ(core.telemetry().lbUid(), "");
    fx.prefs->remove(Pref::Uid);
    QString id = core.telemetry().lbUid();
    EXPECT_EQ(core.telemetry().lbUid(), id);
    EXPECT_EQ(core.telemetry().appVersion(), "1.2.3");
}

TEST(ServiceAddresses, NoServiceAddressMeansNoRequest)
{
    test::FakeHttpServer server;
    test::CoreFixture fx;
    AppCore& core = fx.makeCore(server.base(), QString());
    fx.prefs->setFlag(Pref::OptIn, true);
    core.telemetry().pingTelemetry();
    EXPECT_FALSE(fx.prefs->storedText(Pref::Uid)); // the ping stopped before building its body
    // With opt-in on, the leaderboard tick sends nothing either when no address is set.
    core.leaderboard().lbTick();
    test::settle(150);
    // Only the app's own server could have been asked, and nothing asked it either.
    EXPECT_TRUE(server.seen().isEmpty());
}

TEST(Leaderboard, NamesRangesAndLines)
{
    test::CoreFixture fx;
    AppCore& core = fx.makeCore("http://127.0.0.1:1");
    fx.prefs->setText(Pref::Lang, "en");
    fx.prefs->setText(Pref::Uid, "abc");
    // The default name is burner- plus the uid's last four characters, or the whole uid when it is
    // shorter. An empty stored name also falls back to it.
    EXPECT_EQ(core.leaderboard().lbName(), "burner-abc");
    fx.prefs->setText(Pref::Uid, "u-12345678");
    EXPECT_EQ(core.leaderboard().lbName(), "burner-5678");
    fx.prefs->setText(Pref::Name, "");
    EXPECT_EQ(core.leaderboard().lbName(), "burner-5678");
    fx.prefs->setText(Pref::Name, "Ada");
    EXPECT_EQ(core.leaderboard().lbName(), "Ada");
    EXPECT_EQ(defaultLbName("u-12345678", Language::Chinese), "燃烧者-5678");

    // Stored day counts 1, 30 and 0 are used as they are; 14 and -1 become 7.
    const std::pair<qint64, int> days[] = {{14, 7}, {1, 1}, {30, 30}, {0, 0}, {-1, 7}};
    for (auto [stored, used] : days) {
        fx.prefs->setInteger(Pref::LeaderboardDays, stored);
        EXPECT_EQ(core.leaderboard().rangeDays(), used) << stored;
    }
    // A text value is not read as a count, so 7 applies.
    fx.prefs->setText(Pref::LeaderboardDays, "30");
    EXPECT_EQ(core.leaderboard().rangeDays(), 7);
    EXPECT_EQ(lbRangeLabel(0, Language::English), "All time");
    EXPECT_EQ(lbRangeLabel(0, Language::Chinese), "全部");

    const QByteArray good = R"({"burn": 120, "rank": 3, "total": 50, "percentile": 94.4})";
    // The percentile is rounded, so 94.4 shows as 94.
    EXPECT_EQ(leaderboardLine(good, "Last 7d", Language::English), "🌍 Global #3/50 (Last 7d) · beats 94%");
    EXPECT_EQ(leaderboardLine(good, "近 7 天", Language::Chinese), "🌍 全球第 3 / 50 位（近 7 天）· 胜过 94%");
    // Missing rank, total and percentile show as 0.
    EXPECT_EQ(leaderboardLine(R"({"burn": 1.5})", "Today", Language::English), "🌍 Global #0/0 (Today) · beats 0%");
    // A fractional rank of 2.9 shows as 2, a huge total stops at the largest qint64, and 99.5
    // rounds to 100.
    EXPECT_EQ(leaderboardLine(R"({"burn": 5, "rank": 2.9, "total": 1e300, "percentile": 99.5})", "Today", Language::English),
        "🌍 Global #2/9223372036854775807 (Today) · beats 100%");
    // No line results for empty or non-object bodies, for a missing or text burn, or for a burn of
    // 0 or 0.9. The 1.5 above is accepted.
    for (const char* bad : {"", "[]", "nope", R"({"burn": 0})", R"({"burn": 0.9})", R"({"burn": "5"})", R"({"rank": 1})"})
        EXPECT_FALSE(leaderboardLine(bad, "Today", Language::English)) << bad;
}

TEST(Leaderboard, LookupQueryIsPercentEncoded)
{
    auto url = leaderboardLookupUrl("https://board.example", "a&b=c d+%/é", 30);
    ASSERT_TRUE(url);
    // The uid is encoded as a query value: &, =, space, +, % and / are escaped, and é becomes its
    // UTF-8 bytes.
    EXPECT_EQ(url->toString(QUrl::FullyEncoded), "https://board.example/api/lb/me?uid=a%26b%3Dc%20d%2B%25%2F%C3%A9&days=30");
    // An empty base address gives no URL.
    EXPECT_FALSE(leaderboardLookupUrl("", "u", 7));
}

TEST_F(ServiceFixture, JoiningSubmitsTodayThenShowsThePlace)
{
    fx.prefs->setText(Pref::Lang, "en");
    fx.prefs->setText(Pref::Uid, "u-0000abcd");
    QDateTime now(QDate(2026, 6, 2), QTime(10, 0), Qt::LocalTime);
    fx.time.setWallMs(now.toMSecsSinceEpoch());
    // Two records a minute before now count as today. The record at t = 1000 is long past and is
    // left out of today's submission.
    qint64 t = now.toMSecsSinceEpoch() - 60'000;
    server.answer("/api/data", QByteArray(R"({"agents": ["WorkBuddy", "Codex", "Claude Code"], "records": [)")
        + R"({"a": 0, "t": )" + QByteArray::number(t) + R"(, "i": 100, "o": 20, "c": 0},)"
        + R"({"a": 2, "t": )" + QByteArray::number(t) + R"(, "i": 5, "o": 1, "c": 0},)"
        + R"({"a": 1, "t": 1000, "i": 7, "o": 7, "c": 0}]})");
    QSignalSpy applied(&core->backend(), &BackendLink::dataApplied);
    core->backend().refresh();
    ASSERT_TRUE(test::waitFor([&] { return applied.size() == 1; }));

    service.answer("/api/lb/submit", "{}");
    service.answer("/api/lb/me", R"({"burn": 120, "rank": 3, "total": 50, "percentile": 94.4})");
    QSignalSpy rank(&core->leaderboard(), &Leaderboard::rankLineChanged);
    QSignalSpy menu(core, &AppCore::statusMenuChanged);
    // Joining stores the opt-in, signals one menu change, submits, then looks up the place.
    core->leaderboard().toggleLB();
    EXPECT_TRUE(fx.prefs->flag(Pref::OptIn));
    EXPECT_EQ(menu.size(), 1);
    ASSERT_TRUE(test::waitFor([&] { return rank.size() == 1; }));
    EXPECT_EQ(core->leaderboard().rankText(), "🌍 Global #3/50 (Last 7d) · beats 94%");
    EXPECT_TRUE(core->leaderboard().rankVisible());

    ASSERT_EQ(service.seenFor("/api/lb/submit").size(), 1);
    test::SeenRequest submit = service.seenFor("/api/lb/submit").first();
    EXPECT_EQ(submit.method, "POST");
    EXPECT_EQ(submit.headers.value("content-type"), "application/json");
    QJsonObject body = bodyOf(submit);
    // The submission sums today: i = 100 + 5 = 105, o = 20 + 1 = 21, burn = 105 + 21 = 126. agents
    // lists, in index order, the names with usage today, and the name comes from the uid's last
    // four characters.
    EXPECT_EQ(body, QJsonObject({{"uid", "u-0000abcd"}, {"name", "burner-abcd"}, {"day", "2026-06-02"},
                        {"burn", 126}, {"i", 105}, {"o", 21}, {"agents", "WorkBuddy,Claude Code"}}));
    // The lookup uses the stored range, which defaults to 7 days.
    EXPECT_EQ(service.seenFor("/api/lb/me").first().target, "/api/lb/me?uid=u-0000abcd&days=7");

    // All time, in number-only mode: the text is set and the line stays hidden.
    AppCore::HudFlags flags;
    flags.compact = true;
    // Compact HUD mode hides the rank line, but its text is still updated.
    core->setHudFlags(flags);
    // Changing the range stores it and fetches the place again with days=0.
    core->leaderboard().setLbDays(0);
    EXPECT_EQ(fx.prefs->integer(Pref::LeaderboardDays), 0);
    ASSERT_TRUE(test::waitFor([&] { return rank.size() == 2; }));
    EXPECT_EQ(service.seenFor("/api/lb/me").last().target, "/api/lb/me?uid=u-0000abcd&days=0");
    EXPECT_EQ(core->leaderboard().rankText(), "🌍 Global #3/50 (All time) · beats 94%");
    EXPECT_FALSE(core->leaderboard().rankVisible());

    // A lookup without a positive burn empties and hides the line; the failed submission is no obstacle.
    service.drop("/api/lb/submit");
    service.answer("/api/lb/me", R"({"burn": 0, "rank": 1})");
    core->refreshNow();
    ASSERT_TRUE(test::waitFor([&] { return rank.size() == 3; }));
    EXPECT_EQ(core->leaderboard().rankText(), "");
    EXPECT_FALSE(core->leaderboard().rankVisible());

    // Leaving sends nothing and clears the line.
    auto leaderboardRequests = [&] {
        qsizetype count = 0;
        for (const test::SeenRequest& request : service.seen())
            count += request.target.startsWith("/api/lb") ? 1 : 0;
        return count;
    };
    // The leaderboard requests made by the three rounds above.
    EXPECT_EQ(leaderboardRequests(), 6);
    core->leaderboard().toggleLB();
    // Leaving emits the change at once, without waiting for a request.
    EXPECT_EQ(rank.size(), 4);
    EXPECT_EQ(core->leaderboard().rankText(), "");
    EXPECT_FALSE(core->leaderboard().rankVisible());
    test::settle(100);
    EXPECT_EQ(leaderboardRequests(), 6);
}

TEST_F(ServiceFixture, NoUsageTodaySubmitsZeros)
{
    // Opting in with no data loaded: the tick still submits, with zero totals and an empty agent
    // list.
    fx.prefs->setFlag(Pref::OptIn, true);
    service.answer("/api/lb/submit", "{}");
    service.answer("/api/lb/me", R"({"burn": 0})");
    QSignalSpy rank(&core->leaderboard(), &Leaderboard::rankLineChanged);
    core->leaderboard().lbTick();
    ASSERT_TRUE(test::waitFor([&] { return rank.size() == 1; }));
    QJsonObject body = bodyOf(service.seenFor("/api/lb/submit").first());
    EXPECT_EQ(body.value("burn").toInteger(-1), 0);
    EXPECT_EQ(body.value("i").toInteger(-1), 0);
    EXPECT_EQ(body.value("o").toInteger(-1), 0);
    EXPECT_EQ(body.value("agents"), "");
    // The lookup's burn of 0 leaves the rank line hidden.
    EXPECT_FALSE(core->leaderboard().rankVisible());
}

} // namespace
} // namespace veloxa::app
