/*
 * Tests for the app core's link to the local server, each run against a fake HTTP server with fake
 * time and preferences from CoreFixture. A refresh fetches /api/data and, when the reply parses,
 * rebuilds the aggregate and the status menu; pollLive fetches /api/live, whose answers carry
 * per-agent rows for today and the server's settings, and whose failures start the server through
 * the supervisor. Further tests cover retries after failed refreshes, the move of records out of
 * today when the local day ends, language and theme resolution, and the timers that start() sets
 * going.
 */
#include "core/app_core.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSignalSpy>

namespace veloxa::app {
namespace {

using namespace std::chrono_literals;

// Two agents and one record each; summed over calls, input, output and cache this gives {2, 100 +
// 7, 5 + 1, 40 + 0} = {2, 107, 6, 40}.
const QByteArray kData = R"({"generated_at": 1, "agents": ["WorkBuddy", "Codex"], "records": [
    {"a": 0, "m": "x", "t": 1700000000000, "i": 100, "o": 5, "c": 40, "s": "s", "p": "~"},
    {"a": 1, "m": "y", "t": 1700000001000, "i": 7, "o": 1, "c": 0, "s": "s", "p": "~"}
]})";

struct BackendFixture : ::testing::Test {
    test::FakeHttpServer server;
    test::CoreFixture fx;
    AppCore* core = nullptr;

    // The wall clock is fixed so that the split between today and earlier does not depend on when
    // the test runs.
    void SetUp() override
    {
        core = &fx.makeCore(server.base());
        fx.time.setWallMs(1700000005000);
    }
    // count is the spy's total, so the second refresh of a test waits for 2, not 1.
    bool refreshAndWait(QSignalSpy& spy, qsizetype count)
    {
        core->backend().refresh();
        return test::waitFor([&] { return spy.size() >= count; });
    }
};

TEST_F(BackendFixture, AGoodDataReplyIsAppliedAndRebuildsTheMenu)
{
    server.answer("/api/data", kData);
    QSignalSpy menu(core, &AppCore::statusMenuChanged);
    QSignalSpy applied(&core->backend(), &BackendLink::dataApplied);
    ASSERT_TRUE(refreshAndWait(applied, 1));
    // One good reply rebuilds the menu exactly once.
    EXPECT_EQ(menu.size(), 1);
    EXPECT_EQ(core->backend().agentNames(), QStringList({"WorkBuddy", "Codex"}));
    EXPECT_TRUE(core->backend().hasRecords());
    EXPECT_EQ(core->backend().aggGen(), 1);
    const Aggregate& sums = core->backend().aggregate();
    EXPECT_EQ(sums.allTotal, (AgentRow {2, 107, 6, 40}));
    EXPECT_EQ(core->backend().todayPerAgent().size(), 2u);
    EXPECT_EQ(server.seenFor("/api/data").first().method, "GET");

    // A later reply without agent names keeps the names; records beyond them are left out.
    server.answer("/api/data", R"({"records": [{"a": 2, "t": 1, "i": 1, "o": 1, "c": 1}, {"a": 1, "t": 1, "i": 3, "o": 0, "c": 0}]})");
    // The record with agent 2 has no name among the two kept, so only the one with agent 1 and
    // input 3 is summed, and it replaces the earlier totals.
    ASSERT_TRUE(refreshAndWait(applied, 2));
    EXPECT_EQ(core->backend().agentNames().size(), 2);
    EXPECT_EQ(core->backend().aggregate().allTotal, (AgentRow {1, 3, 0, 0}));
}

// A reply of many records arrives in many pieces, which are gathered whole, and the next one as well.
TEST_F(BackendFixture, ALargeDataReplyIsGatheredWhole)
{
    QByteArray body = R"({"agents": ["WorkBuddy", "Codex"], "records": [)";
    constexpr int records = 40000;
    for (int k = 0; k < records; ++k)
        body += QByteArray(k ? "," : "") + R"({"a":1,"m":"gpt-5-codex","t":)" + QByteArray::number(k) +
                R"(,"i":3,"o":2,"c":1,"s":"0123456789ab","p":"/home/dev/work/project"})";
    body += "]}";
    // Over 3 MB makes sure the body arrives in many reads rather than one.
    ASSERT_GT(body.size(), 3'000'000);
    server.answer("/api/data", body);
    QSignalSpy applied(&core->backend(), &BackendLink::dataApplied);
    for (int reply = 1; reply <= 2; ++reply) {
        ASSERT_TRUE(refreshAndWait(applied, reply));
        // The totals are the same after the second reply, not doubled, so each reply starts from
        // an empty buffer and replaces the aggregate.
        EXPECT_EQ(core->backend().aggregate().allTotal, (AgentRow {records, 3 * records, 2 * records, records}));
    }
}

TEST_F(BackendFixture, StatusMenuFromTheServerRecordsInBothLanguages)
{
    QDateTime now(QDate(2026, 4, 3), QTime(15, 0), Qt::LocalTime);
    fx.time.setWallMs(now.toMSecsSinceEpoch());
    // One hour before the fixed clock, so both records of agent 2 fall within today; the third
    // record, at 1000 ms, does not.
    QByteArray today = QByteArray::number(now.toMSecsSinceEpoch() - 3'600'000);
    server.answer("/api/data", R"({"agents": ["WorkBuddy", "Codex", "Claude Code"], "records": [)"
        R"({"a": 2, "t": )" + today + R"(, "i": 12000, "o": 300, "c": 6000},)"
        R"({"a": 2, "t": )" + today + R"(, "i": 500, "o": 10, "c": 0},)"
        R"({"a": 1, "t": 1000, "i": 40, "o": 2, "c": 10}]})");
    QSignalSpy applied(&core->backend(), &BackendLink::dataApplied);
    ASSERT_TRUE(refreshAndWait(applied, 1));
    auto lines = [&] {
        QStringList list;
        for (const MenuEntry& entry : core->statusMenu())
            list.append(entry.title);
        return list.mid(0, 10);
    };
    fx.prefs->setText(Pref::Lang, "en");
    // Agent 2 sums input 12000 + 500 = 12500, output 310 and cache 6000, and 6000 / 12500 gives
    // the 48.0% hit rate; Codex gets 10 / 40 = 25.0%. Only agents with records appear: none of
    // today's lines names Codex, and WorkBuddy is left out of both lists.
    EXPECT_EQ(lines(), QStringList({"Today · All Agents", "Calls 2 · in 12.5K · out 310", "Cache hit rate 48.0%", "",
                           "Claude Code·today: 2 calls · in 12.5K · hit 48.0%", "",
                           "Codex·total: 1 calls · in 40 · out 2 · hit 25.0%",
                           "Claude Code·total: 2 calls · in 12.5K · out 310 · hit 48.0%", "", "Open Full Dashboard"}));
    // Switching the language alone rebuilds the menu's titles, with no new reply.
    fx.prefs->setText(Pref::Lang, "zh");
    EXPECT_EQ(lines(), QStringList({"今天 · 全部助手", "调用 2 次 · 输入 1.2万 · 输出 310", "缓存命中率 48.0%", "",
                           "Claude Code·今日: 2次 · 输入 1.2万 · 命中 48.0%", "",
                           "Codex·累计: 1次 · 输入 40 · 输出 2 · 命中 25.0%",
                           "Claude Code·累计: 2次 · 输入 1.2万 · 输出 310 · 命中 48.0%", "", "打开完整仪表盘"}));
}

TEST_F(BackendFixture, FailuresRetryFifteenTimesThenOnlyTheMinuteTimer)
{
    QSignalSpy title(core, &AppCore::statusTitleChanged);
    // Nothing answers /api/data: 404 "not found" is not JSON.
    core->backend().refresh();
    // A failed refresh leaves exactly one one-shot timer waiting to retry.
    ASSERT_TRUE(test::waitFor([&] { return fx.time.pendingOnce() == 1; }));
    EXPECT_EQ(core->statusTitle(), " Starting…"); // the system's language
    fx.prefs->setText(Pref::Lang, "zh");
    // Each advance of 2 s fires the waiting retry and sends one more request; after the fifteenth
    // retry no one-shot is left.
    for (int retry = 1; retry <= 15; ++retry) {
        EXPECT_EQ(core->backend().refreshRetry(), retry);
        fx.time.advance(2s);
        ASSERT_TRUE(test::waitFor([&] { return server.seenFor("/api/data").size() == retry + 1; })) << retry;
        test::waitFor([&] { return fx.time.pendingOnce() == (retry < 15 ? 1 : 0); });
    }
    EXPECT_EQ(core->statusTitle(), " 启动中…");
    test::settle(100);
    EXPECT_EQ(fx.time.pendingOnce(), 0);
    // The first request plus 15 retries; from here on only the minute timer fetches again.
    EXPECT_EQ(server.seenFor("/api/data").size(), 16);
    EXPECT_EQ(core->backend().refreshRetry(), 15);

    // A good reply resets the counter, so a later outage gets its retries anew.
    server.answer("/api/data", R"({"records": []})");
    QSignalSpy applied(&core->backend(), &BackendLink::dataApplied);
    ASSERT_TRUE(refreshAndWait(applied, 1));
    // A good reply sets the counter back to 0, and an empty record list leaves no records and zero
    // totals.
    EXPECT_EQ(core->backend().refreshRetry(), 0);
    EXPECT_FALSE(core->backend().hasRecords());
    EXPECT_EQ(core->backend().aggregate().allTotal, (AgentRow {0, 0, 0, 0}));
}

TEST_F(BackendFixture, TheAggregateFollowsTheLocalDay)
{
    server.answer("/api/data", kData);
    QSignalSpy applied(&core->backend(), &BackendLink::dataApplied);
    QDateTime evening(QDate(2026, 5, 1), QTime(23, 59), Qt::LocalTime);
    qint64 t = evening.toMSecsSinceEpoch();
    server.answer("/api/data", QByteArray(R"({"agents": ["A"], "records": [{"a": 0, "t": )") + QByteArray::number(t)
        + R"(, "i": 5, "o": 0, "c": 0}]})");
    fx.time.setWallMs(t + 30'000);
    ASSERT_TRUE(refreshAndWait(applied, 1));
    // Index 1 of the row is the input, 5 tokens, while the clock is still 30 s before midnight.
    EXPECT_EQ(core->backend().aggregate().todayTotal[1], 5);
    // Midnight passes with no new reply: the record moves out of today.
    fx.time.setWallMs(t + 120'000);
    // Two minutes after the record the local day has changed; the aggregate follows the clock
    // without a new reply, so only the all-time total keeps the 5.
    EXPECT_EQ(core->backend().aggregate().todayTotal[1], 0);
    EXPECT_EQ(core->backend().aggregate().allTotal[1], 5);
}

TEST_F(BackendFixture, LiveAnswersAndFailures)
{
    QSignalSpy live(&core->backend(), &BackendLink::liveAnswer);
    // A JSON array is not an answer: the server is started (no candidate here, so the title says so).
    server.answer("/api/live", "[]");
    core->backend().pollLive();
    ASSERT_TRUE(test::waitFor([&] { return !core->statusTitle().isEmpty(); }));
    // A JSON array counts as a failed poll, which asks the supervisor to start the server; this
    // fixture has no program to start, so the title reports that no server was found and
    // liveAnswer is not emitted.
    EXPECT_EQ(core->statusTitle(), " no server");
    EXPECT_EQ(live.size(), 0);
    // A change of language reaches the title at once.
    core->syncSharedPrefs(QJsonObject {{"lang", "zh"}});
    EXPECT_EQ(core->statusTitle(), " 未找到服务端");
    // {} is a good answer and clears the title.
    server.answer("/api/live", "{}");
    core->backend().pollLive();
    ASSERT_TRUE(test::waitFor([&] { return live.size() == 1; }));
    // An empty object is a good answer: liveAnswer fires and the title is cleared.
    EXPECT_EQ(core->statusTitle(), "");
}

TEST_F(BackendFixture, LivePerAgentRowsReplaceTheLocalOnes)
{
    server.answer("/api/data", kData);
    QSignalSpy applied(&core->backend(), &BackendLink::dataApplied);
    ASSERT_TRUE(refreshAndWait(applied, 1));
    QSignalSpy live(&core->backend(), &BackendLink::liveAnswer);
    server.answer("/api/live", R"({"today_agents": [[3, 10], [3, 10, 2, 5, 9], [1, 1, 1, 1]]})");
    core->backend().pollLive();
    ASSERT_TRUE(test::waitFor([&] { return live.size() == 1; }));
    // The short row [3, 10] becomes zeros, the five-number row keeps its first four, and the third
    // row is dropped because there are only two agents.
    std::vector<AgentRow> expected = {{0, 0, 0, 0}, {3, 10, 2, 5}};
    EXPECT_EQ(core->backend().todayPerAgent(), expected);
    // A malformed list leaves the rows as they are.
    server.answer("/api/live", R"({"today_agents": [[1, 2, 3, 4], "x"]})");
    core->backend().pollLive();
    ASSERT_TRUE(test::waitFor([&] { return live.size() == 2; }));
    // A list with a member that is not an array is refused whole, so the rows stay as they were.
    EXPECT_EQ(core->backend().todayPerAgent(), expected);
}

TEST_F(BackendFixture, ServerSettingsAreMirroredOnlyWhenTheyChange)
{
    QSignalSpy menu(core, &AppCore::statusMenuChanged);
    QSignalSpy prefs(core, &AppCore::localPrefsApplied);
    QSignalSpy live(&core->backend(), &BackendLink::liveAnswer);
    auto poll = [&](const QByteArray& body) {
        server.answer("/api/live", body);
        qsizetype before = live.size();
        core->backend().pollLive();
        return test::waitFor([&] { return live.size() == before + 1; });
    };
    // The defaults arriving change nothing: nothing stored, nothing rebuilt.
    ASSERT_TRUE(poll(R"({"settings": {"lang": "sys", "theme": "auto"}})"));
    // Settings equal to the defaults store nothing, emit nothing and leave the menu as it was.
    EXPECT_EQ(menu.size(), 0);
    EXPECT_FALSE(fx.prefs->stored(Pref::Lang));

    ASSERT_TRUE(poll(R"({"settings": {"lang": "zh", "theme": "dark"}})"));
    EXPECT_EQ(prefs.size(), 1);
    EXPECT_EQ(menu.size(), 1);
    EXPECT_EQ(core->lang(), Language::Chinese);
    EXPECT_TRUE(core->isDarkUI());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(poll(R"({"settings": {"lang": "zh", "theme": "dark"}})"));
    // Repeating the same settings three times emits nothing more.
    EXPECT_EQ(prefs.size(), 1);
    EXPECT_EQ(menu.size(), 1);

    // A missing or mistyped member goes back to its default; an answer without settings changes nothing.
    ASSERT_TRUE(poll(R"({"settings": {"lang": 5}})"));
    EXPECT_EQ(fx.prefs->text(Pref::Lang), "sys");
    EXPECT_EQ(fx.prefs->text(Pref::Theme), "auto");
    // A mistyped lang and a missing theme both go back to their defaults, which is itself a change
    // and is applied once.
    EXPECT_EQ(prefs.size(), 2);
    ASSERT_TRUE(poll(R"({"burn60": 3})"));
    // An answer without a settings member changes no preference.
    EXPECT_EQ(prefs.size(), 2);
}

TEST(Supervision, AFailedLivePollStartsTheServerAndQuitStopsIt)
{
    test::CoreFixture fx;
    QString server = test::writeScript(fx.dir.filePath("veloxa-server"), "exit 0\n");
    QString dead = QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort());
    // The live URL points at a port where nothing listens, so the poll fails and the one candidate
    // script is launched.
    AppCore& core = fx.makeCore(dead, QStringLiteral("https://svc.example"), {server});
    core.backend().pollLive();
    ASSERT_TRUE(test::waitFor([&] { return fx.launcher.children.size() == 1; }));
    const LaunchSpec& spec = fx.launcher.children[0]->spec;
    EXPECT_EQ(spec.program, server);
    // The registry address handed to the child is the service base given to makeCore with
    // "/registry.json" appended.
    EXPECT_EQ(spec.environment.value("VELOXA_REGISTRY_URL"), "https://svc.example/registry.json");
    // Once the server is started the title is empty, unlike the no-server case above.
    EXPECT_EQ(core.statusTitle(), "");
    // More failing polls while the child runs start nothing more.
    core.backend().pollLive();
    core.backend().pollLive();
    test::settle(150);
    // While the child runs, further failed polls launch nothing.
    EXPECT_EQ(fx.launcher.children.size(), 1u);
    core.backend().stopServer();
    // stopServer asks the child to terminate exactly once and leaves it not running.
    EXPECT_EQ(fx.launcher.children[0]->terminates, 1);
    EXPECT_FALSE(fx.launcher.children[0]->running);
}

// A monotonic clock that started moments ago (a freshly booted machine).
class EarlyClock final : public Clock {
public:
    double monotonicSeconds() const override { return 3.0; }
    qint64 wallMs() const override { return 0; }
};

TEST(Supervision, FirstAttemptIsNotDelayedOnAFreshlyBootedMachine)
{
    QTemporaryDir dir;
    EarlyClock clock;
    test::FakeLauncher launcher;
    ServerSupervisor::Config config;
    config.candidates = {test::writeScript(dir.filePath("veloxa-server"), "exit 0\n")};
    ServerSupervisor supervisor(clock, launcher, config);
    // With the monotonic clock at only 3 seconds, the first ensureRunning still starts the
    // candidate at once.
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);
}

TEST(Language, EffectiveLanguageAndTheme)
{
    // Under "sys", the first preferred language decides: zh-Hant-TW gives Chinese, while ja-JP
    // before zh-CN gives English.
    EXPECT_EQ(effectiveLanguage("sys", {"zh-Hant-TW"}), Language::Chinese);
    EXPECT_EQ(effectiveLanguage("sys", {"ja-JP", "zh-CN"}), Language::English);
    // An empty list of system languages resolves to Chinese.
    EXPECT_EQ(effectiveLanguage("sys", {}), Language::Chinese);
    // A value other than "sys", "zh" or "en" resolves to English whatever the system prefers.
    EXPECT_EQ(effectiveLanguage("fr", {"en-GB"}), Language::English);
    EXPECT_EQ(effectiveLanguage("zh", {"en-GB"}), Language::Chinese);
    EXPECT_EQ(effectiveLanguage("en", {"zh-CN"}), Language::English);

    EXPECT_FALSE(isDarkTheme("light", true));
    EXPECT_TRUE(isDarkTheme("dark", false));
    // "auto" takes the system's dark flag.
    EXPECT_TRUE(isDarkTheme("auto", true));
    EXPECT_FALSE(isDarkTheme("purple", false));
    EXPECT_EQ(resolvedAppearance("light"), Appearance::Light);
    EXPECT_EQ(resolvedAppearance("dark"), Appearance::Dark);
    // An empty appearance follows the system.
    EXPECT_EQ(resolvedAppearance(""), Appearance::FollowSystem);
}

TEST(StartUp, TimersOfTheStartUpSequence)
{
    test::FakeHttpServer server;
    server.answer("/api/data", R"({"records": []})");
    server.answer("/api/live", "{}");
    test::CoreFixture fx;
    AppCore& core = fx.makeCore(server.base());
    fx.prefs->setFlag(Pref::TelemetryOn, false);
    QSignalSpy ticks(&core, &AppCore::displayTick);
    QSignalSpy placements(&core, &AppCore::hudPlacementDue);
    QSignalSpy updates(&core, &AppCore::updateCheckDue);
    // start() asks for an update check at once, before any timer fires.
    core.start();
    EXPECT_EQ(updates.size(), 1);
    // Both the live poll and the data refresh go out right at start.
    ASSERT_TRUE(test::waitFor([&] { return server.seenFor("/api/live").size() == 1 && server.seenFor("/api/data").size() == 1; }));
    fx.time.advance(3s);
    EXPECT_EQ(placements.size(), 3);
    // 3000 ms / 80 ms = 37.5, so 37 ticks fire in the first 3 s.
    EXPECT_EQ(ticks.size(), 37); // every 80 ms
    // The first live poll at start plus one a second for the next three makes 4.
    ASSERT_TRUE(test::waitFor([&] { return server.seenFor("/api/live").size() == 4; }));
    fx.time.advance(57s);
    // 3 s + 57 s completes the minute, and the minute timer fetches /api/data a second time.
    ASSERT_TRUE(test::waitFor([&] { return server.seenFor("/api/data").size() == 2; }));
}

} // namespace
} // namespace veloxa::app
