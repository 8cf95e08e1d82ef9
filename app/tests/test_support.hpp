#pragma once

#include "core/app_core.hpp"
#include "core/clock.hpp"
#include "core/server_process.hpp"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace veloxa::test {

// A clock and a scheduler that move only when the test says so. advance() fires every due task in time
// order, with the clock set to each task's time.
class FakeTime final : public app::Clock, public app::Scheduler {
public:
    double monotonicSeconds() const override { return static_cast<double>(nowMs_) / 1000.0; }
    qint64 wallMs() const override { return wallBaseMs_ + nowMs_; }
    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) override;
    void every(std::chrono::milliseconds period, QObject* context, std::function<void()> task) override;

    void advance(std::chrono::milliseconds span);
    void setWallMs(qint64 wallMs) { wallBaseMs_ = wallMs - nowMs_; }
    // Tasks still waiting to run once.
    int pendingOnce() const;
    qint64 nowMs() const { return nowMs_; }

private:
    struct Task {
        qint64 dueMs;
        qint64 periodMs; // 0: once
        QPointer<QObject> context;
        std::function<void()> run;
        quint64 order;
    };
    std::vector<Task> tasks_;
    qint64 nowMs_ = 5'000'000; // the monotonic clock of a machine that has been up a while
    qint64 wallBaseMs_ = 1'700'000'000'000;
    quint64 nextOrder_ = 0;
};

// A child that the test controls: it runs until it is told to stop, or ignores the terminate signal.
class FakeLauncher final : public app::ProcessLauncher {
public:
    struct Child {
        app::LaunchSpec spec;
        bool running = true;
        bool ignoresTerminate = false;
        int terminates = 0;
        int kills = 0;
    };
    std::unique_ptr<app::ServerProcess> launch(const app::LaunchSpec& spec, QString& error) override;

    std::vector<std::shared_ptr<Child>> children;
    bool failLaunch = false;
    bool nextIgnoresTerminate = false;
    FakeTime* time = nullptr; // waits advance it
};

// One HTTP/1.1 exchange as the fake server saw it.
struct SeenRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// A small HTTP server on 127.0.0.1 with canned answers per path (without the query); one request per
// connection. An unknown path gets 404.
class FakeHttpServer : public QObject {
public:
    FakeHttpServer();
    quint16 port() const { return server_.serverPort(); }
    QString base() const { return QStringLiteral("http://127.0.0.1:") + QString::number(port()); }
    void answer(const QByteArray& path, const QByteArray& body, int status = 200) { answers_[path] = {status, body}; }
    void drop(const QByteArray& path) { answers_.remove(path); }
    const QList<SeenRequest>& seen() const { return seen_; }
    QList<SeenRequest> seenFor(const QByteArray& path) const;

private:
    void serve(class QTcpSocket* socket);
    QTcpServer server_;
    QHash<QByteArray, QPair<int, QByteArray>> answers_;
    QList<SeenRequest> seen_;
};

// A loopback port that nothing listens on.
quint16 deadPort();

// Spins the event loop until `done` or the bound (5 s) passes; the result of `done`.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);
// Spins the event loop for a short while (lets pending replies arrive).
void settle(int ms = 200);

// Writes an executable shell script.
QString writeScript(const QString& path, const QByteArray& body);

// A core wired to fakes: fake time, fake children, preferences in a temporary folder, the server API and
// the maker's service at addresses the test chooses.
struct CoreFixture {
    CoreFixture();
    // Builds `core`; candidates are the server executables it may start.
    app::AppCore& makeCore(const QString& apiBase, const QString& serviceBase = {}, const QStringList& candidates = {});
    QTemporaryDir dir;
    FakeTime time;
    FakeLauncher launcher;
    std::unique_ptr<app::Preferences> prefs;
    QStringList languages {QStringLiteral("en-US")};
    bool systemDark = false;
    std::unique_ptr<app::AppCore> core;
    QString home() const { return dir.path(); }
};

} // namespace veloxa::test
