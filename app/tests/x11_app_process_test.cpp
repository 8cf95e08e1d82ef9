// The real app on a real X server, as a session manager and a user's kill meet it: it starts its real server,
// and a termination signal ends both, with a tray on the desktop and without one. The test plays the tray.

#include "x11_support.hpp"

#include "core/server_address.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <optional>

namespace veloxa::app {
namespace {

// The app waits at most 2 s for its server to end; the rest is room for the sanitizers' slower start and exit.
constexpr int kQuitBoundMs = 5000;
// A sanitized server takes a few seconds to open its store and answer.
constexpr int kServerStartBoundMs = 30000;

bool portAnswers()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), serverPortText().toUShort());
    return socket.waitForConnected(200);
}

// A process's parent and state, from /proc/<pid>/stat; none once it is gone.
struct ProcessStat {
    qint64 parent = 0;
    char state = '?';
};

std::optional<ProcessStat> readStat(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray line = file.readAll();
    // The name, in parentheses, may hold spaces: the fields after it are read from its closing one.
    qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty())
        return std::nullopt;
    return ProcessStat {fields[1].toLongLong(), fields[0][0]};
}

bool gone(qint64 pid)
{
    std::optional<ProcessStat> stat = readStat(pid);
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

// The app's child that runs the server, once there is one.
std::optional<qint64> serverChild(qint64 app)
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        std::optional<ProcessStat> stat = readStat(pid);
        if (!stat || stat->parent != app)
            continue;
        QFileInfo exe(QStringLiteral("/proc/%1/exe").arg(pid));
        if (exe.symLinkTarget().endsWith(QStringLiteral("/veloxa-server")))
            return pid;
    }
    return std::nullopt;
}

class X11AppProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "no X server";
        binary_ = qEnvironmentVariable("VELOXA_APP_BINARY");
        if (binary_.isEmpty())
            GTEST_SKIP() << "VELOXA_APP_BINARY does not name the app";
        if (portAnswers())
            GTEST_SKIP() << "port " << serverPortText().toStdString() << " is taken: the app would use that server";
    }

    struct Run {
        bool tray;
        int signal;
        const char* name;
    };

    // Starts the app with a home of its own, waits for its server, sends the signal and checks that both end.
    void quitsOn(const Run& run)
    {
        SCOPED_TRACE(run.name);
        QTemporaryDir home;
        QDir(home.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(home.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        std::unique_ptr<FakeTray> tray = run.tray ? std::make_unique<FakeTray>(x_) : nullptr;
        auto handle = [&](xcb_generic_event_t* event) {
            if (tray)
                tray->handle(event);
        };

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
        // The leak check of a sanitized build runs at exit and is not what is measured here.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProgram(binary_);
        app.setStandardInputFile(QProcess::nullDevice());
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start();
        ASSERT_TRUE(app.waitForStarted());
        qint64 pid = app.processId();
        auto stopAll = [&](std::optional<qint64> server) {
            if (server && !gone(*server))
                ::kill(static_cast<pid_t>(*server), SIGKILL);
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(2000);
            }
        };

        std::optional<qint64> server;
        bool up = test::waitFor([&] {
            x_.drain(handle);
            if (!server)
                server = serverChild(pid);
            return server && portAnswers() && (!tray || (tray->icon != XCB_WINDOW_NONE && x_.mapped(tray->icon)));
        }, kServerStartBoundMs);
        if (!up) {
            stopAll(server);
            FAIL() << "the app did not start its server" << (run.tray ? " or dock in the tray" : "");
        }
        // The server's log is there from the first run on.
        EXPECT_TRUE(QFile::exists(home.filePath(QStringLiteral(".veloxa/server.log"))));

        ::kill(static_cast<pid_t>(pid), run.signal);
        bool ended = test::waitFor([&] {
            x_.drain(handle);
            return app.state() == QProcess::NotRunning;
        }, kQuitBoundMs);
        EXPECT_TRUE(ended) << "the app runs on after the signal";
        if (ended) {
            EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(app.exitCode(), 0);
        }
        EXPECT_TRUE(gone(*server)) << "its server runs on";
        EXPECT_FALSE(portAnswers());
        stopAll(server);
    }

    XClient x_;
    QString binary_;
};

TEST_F(X11AppProcess, TerminationSignalsEndTheAppAndItsServerWithAndWithoutATray)
{
    const Run runs[] = {
        {false, SIGTERM, "SIGTERM without a tray"},
        {true, SIGTERM, "SIGTERM with a tray"},
        {false, SIGINT, "SIGINT without a tray"},
        {false, SIGHUP, "SIGHUP without a tray"},
    };
    for (const Run& run : runs) {
        quitsOn(run);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
} // namespace veloxa::app
