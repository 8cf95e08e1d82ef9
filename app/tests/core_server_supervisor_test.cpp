/*
 * Checks ServerSupervisor, which finds a server executable among candidate paths, launches it with
 * fixed arguments, an environment and a log path, and stops it. ensureRunning is called on each
 * failed poll and returns an Outcome: started, already running, or the reason nothing was started.
 * Attempts are spaced by the clock it is given. Most tests use fake time and a fake launcher that
 * records each child; the last two run a real shell script through QtProcessLauncher and the
 * system clock.
 */
#include "core/server_supervisor.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace veloxa::app {
namespace {

using namespace std::chrono_literals;
using test::FakeLauncher;
using test::FakeTime;

// Shared setup: a temporary home folder, fake time, a fake launcher, and a registry address that
// the supervisor reads through a callback.
struct SupervisorFixture : ::testing::Test {
    QTemporaryDir dir;
    FakeTime time;
    FakeLauncher launcher;
    QString registry = QStringLiteral("https://svc.example/registry.json");

    // The launcher gets the fixture's clock, so any wait it makes shows up in time.nowMs().
    SupervisorFixture() { launcher.time = &time; }

    ServerSupervisor make(const QStringList& candidates)
    {
        ServerSupervisor::Config config;
        config.candidates = candidates;
        config.logPath = dir.filePath(".veloxa/server.log");
        // The lambda captures this, so the address is read when it is needed rather than copied
        // here.
        config.registryUrl = [this] { return registry; };
        QProcessEnvironment env;
        env.insert("HOME", dir.path());
        // An inherited registry variable that the launch must replace with the configured address.
        env.insert("VELOXA_REGISTRY_URL", "inherited");
        config.environment = env;
        return ServerSupervisor(time, launcher, config);
    }
    QString executable(const QString& name) { return test::writeScript(dir.filePath(name), "exit 0\n"); }
};

TEST_F(SupervisorFixture, FirstFailingPollStartsAtOnceWithTheFixedArgumentsAndRegistry)
{
    QString server = executable("veloxa-server");
    ServerSupervisor supervisor = make({server});
    // The first call launches at once, since no spacing applies before any attempt.
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);
    ASSERT_EQ(launcher.children.size(), 1u);
    const LaunchSpec& spec = launcher.children[0]->spec;
    EXPECT_EQ(spec.program, server);
    EXPECT_EQ(spec.arguments, QStringList({"--port", "8737"}));
    EXPECT_EQ(spec.environment.value("VELOXA_REGISTRY_URL"), registry);
    EXPECT_EQ(spec.environment.value("HOME"), dir.path());
    EXPECT_EQ(spec.logPath, dir.filePath(".veloxa/server.log"));
    // While the child runs no second one is started, however long the polls fail.
    time.advance(60s);
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::AlreadyRunning);
    EXPECT_EQ(launcher.children.size(), 1u);
}

TEST_F(SupervisorFixture, CandidatesInOrderSkippingThoseNotExecutable)
{
    QString notExecutable = dir.filePath("plain");
    QFile(notExecutable).open(QIODevice::WriteOnly);
    QString second = executable("second");
    QString third = executable("third");
    // A missing file, a plain file without execute permission and a folder are all passed over.
    // The first executable candidate wins.
    ServerSupervisor supervisor = make({dir.filePath("missing"), notExecutable, dir.path(), second, third});
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);
    EXPECT_EQ(launcher.children[0]->spec.program, second);
}

TEST_F(SupervisorFixture, AttemptsAreSpacedByMoreThanFifteenSeconds)
{
    QString later = dir.filePath("later");
    ServerSupervisor supervisor = make({later});
    // Finding no candidate still counts as an attempt and starts the spacing.
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::NoCandidate);
    // Failing polls every second: no new search until more than 15 s have passed.
    for (int second = 1; second <= 15; ++second) {
        time.advance(1s);
        EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::TooSoon) << second;
    }
    executable("later");
    // 15 s plus 1 ms is past the spacing, and the candidate now exists, so it starts.
    time.advance(1ms);
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);

    // The child dies on its own: the next start again waits for the spacing from the last attempt.
    launcher.children[0]->running = false;
    time.advance(5s);
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::TooSoon);
    // 5 s plus 11 s after the last start is 16 s, past the spacing, so a second child is launched.
    time.advance(11s);
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);
    EXPECT_EQ(launcher.children.size(), 2u);
}

TEST_F(SupervisorFixture, ALaunchFailureCountsAsAnAttempt)
{
    ServerSupervisor supervisor = make({executable("veloxa-server")});
    launcher.failLaunch = true;
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::LaunchFailed);
    launcher.failLaunch = false;
    // 10 s after the failed launch is too soon; 16 s is enough.
    time.advance(10s);
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::TooSoon);
    time.advance(6s);
    EXPECT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);
}

TEST_F(SupervisorFixture, StopTerminatesThenKillsAfterTwoSeconds)
{
    ServerSupervisor supervisor = make({executable("veloxa-server")});
    supervisor.stop(); // no child: nothing happens
    supervisor.ensureRunning();
    supervisor.stop();
    // A child that obeys terminate is never killed.
    EXPECT_EQ(launcher.children[0]->terminates, 1);
    EXPECT_EQ(launcher.children[0]->kills, 0);

    launcher.nextIgnoresTerminate = true;
    // 16 s clears the spacing since the first start, so the second child, which ignores terminate,
    // can launch.
    time.advance(16s);
    ASSERT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);
    qint64 before = time.nowMs();
    supervisor.stop();
    EXPECT_EQ(launcher.children[1]->terminates, 1);
    EXPECT_EQ(launcher.children[1]->kills, 1);
    EXPECT_FALSE(launcher.children[1]->running);
    qint64 waited = time.nowMs() - before;
    // stop waits about 2 s on the clock before it kills; the 100 ms margin lets the wait overrun
    // slightly.
    EXPECT_GE(waited, 2000);
    EXPECT_LE(waited, 2100);
}

TEST(ServerCandidates, OwnFolderOnlyWhenItHoldsTheServer)
{
    QTemporaryDir dir;
    // When the folder lacks the server, only the two fixed locations under home and /usr/local are
    // returned.
    QStringList without = ServerSupervisor::defaultCandidates(dir.path(), "/home/u");
    EXPECT_EQ(without, QStringList({"/home/u/.local/bin/veloxa-server", "/usr/local/bin/veloxa-server"}));
    test::writeScript(dir.filePath("veloxa-server"), "exit 0\n");
    QStringList with = ServerSupervisor::defaultCandidates(dir.path(), "/home/u");
    // Once the folder holds the server, that path comes first, ahead of the other two.
    EXPECT_EQ(with.first(), dir.filePath("veloxa-server"));
    EXPECT_EQ(with.size(), 3);
}

// The real child: a script that records what it was given, its output in the log. On the first run the log's
// folder does not exist yet: the app makes it, so that run has its log too; a later start empties the log.
TEST(QtProcessLauncher, RunsTheChildWithItsLogAndStopsIt)
{
    QTemporaryDir dir;
    // The script prints its arguments on stdout and the registry on stderr, then execs sleep, so
    // the process keeps running until it is stopped.
    QString script = test::writeScript(dir.filePath("veloxa-server"),
        "echo \"args: $*\"\necho \"registry: $VELOXA_REGISTRY_URL\" >&2\nexec sleep 30\n");
    QString log = dir.filePath(".veloxa/server.log");
    auto logText = [&] {
        QFile file(log);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    };
    // The first round checks that the log folder gets created. The second checks that old log
    // content is replaced, not appended to.
    for (bool firstRun : {true, false}) {
        SCOPED_TRACE(firstRun ? "first run" : "a previous log");
        if (firstRun) {
            ASSERT_FALSE(QFileInfo::exists(dir.filePath(".veloxa")));
        } else {
            QFile old(log);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old run\n");
        }
        SystemClock clock;
        QtProcessLauncher launcher;
        ServerSupervisor::Config config;
        config.candidates = {script};
        config.logPath = log;
        config.registryUrl = [] { return QStringLiteral("/registry.json"); };
        ServerSupervisor supervisor(clock, launcher, config);
        ASSERT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);
        ASSERT_TRUE(test::waitFor([&] { return logText().contains("registry:"); }));
        // Both streams land in the log in the order written, and nothing from the previous run
        // remains.
        EXPECT_EQ(logText(), "args: --port 8737\nregistry: /registry.json\n");
        EXPECT_TRUE(supervisor.hasRunningChild());
        supervisor.stop();
        EXPECT_FALSE(supervisor.hasRunningChild());
    }
}

TEST(QtProcessLauncher, AChildThatIgnoresTerminateIsKilled)
{
    QTemporaryDir dir;
    // The script ignores SIGTERM, so only a kill ends it.
    QString script = test::writeScript(dir.filePath("stubborn"), "trap '' TERM\nwhile :; do sleep 0.05; done\n");
    SystemClock clock;
    QtProcessLauncher launcher;
    ServerSupervisor::Config config;
    config.candidates = {script};
    // A folder that cannot be made (a file stands in its place): the output stays the app's.
    QFile(dir.filePath("not-a-folder")).open(QIODevice::WriteOnly);
    config.logPath = dir.filePath("not-a-folder/server.log");
    ServerSupervisor supervisor(clock, launcher, config);
    ASSERT_EQ(supervisor.ensureRunning(), ServerSupervisor::Outcome::Started);
    // Gives the shell time to install its trap before stop is called.
    test::settle(100);
    supervisor.stop();
    EXPECT_FALSE(supervisor.hasRunningChild());
    // No log file appears where its folder could not be made.
    EXPECT_FALSE(QFile::exists(config.logPath));
}

} // namespace
} // namespace veloxa::app
