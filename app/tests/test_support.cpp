// Fakes the app's tests drive: time, children, an HTTP server on loopback, and a core wired to them.

#include "test_support.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

namespace veloxa::test {

// Queues a one-shot task due delay ms after the fake now; period 0 marks it as one-shot, and order
// keeps the queuing order among tasks due at the same time.
void FakeTime::after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task)
{
    tasks_.push_back({nowMs_ + delay.count(), 0, context, std::move(task), nextOrder_++});
}

// Like after, but the period is kept so that advance reschedules the task after each run.
void FakeTime::every(std::chrono::milliseconds period, QObject* context, std::function<void()> task)
{
    tasks_.push_back({nowMs_ + period.count(), period.count(), context, std::move(task), nextOrder_++});
}

// Runs due tasks in time order up to now plus span, first moving the clock to each task's due
// time. With now at 0 and every(100ms), advance(250ms) runs the task at 100 and 200, ends at 250
// and leaves it due at 300.
void FakeTime::advance(std::chrono::milliseconds span)
{
    qint64 end = nowMs_ + span.count();
    for (;;) {
        // On equal due times the task queued earlier runs first.
        auto due = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
            return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.order < b.order;
        });
        if (due == tasks_.end() || due->dueMs > end)
            break;
        nowMs_ = std::max(nowMs_, due->dueMs);
        // Copied before erase or reschedule, because erase invalidates the iterator and the task
        // may queue new tasks into tasks_.
        Task task = *due;
        if (task.periodMs > 0) {
            // A periodic task that comes due again within the span runs again in the same advance
            // call.
            due->dueMs += task.periodMs;
        } else {
            tasks_.erase(due);
        }
        // A task whose context reads null is still removed or rescheduled, but it does not run.
        if (task.context)
            task.run();
    }
    // The clock ends at the span's end even when the last task ran earlier.
    nowMs_ = end;
}

// Counts queued one-shot tasks; periodic ones are never removed by advance and are not counted.
int FakeTime::pendingOnce() const
{
    return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.periodMs == 0; }));
}

namespace {

// Process handle backed by a Child record it shares with the launcher, so a test holding that
// record from launcher.children sees and steers the same state.
class FakeProcess final : public app::ServerProcess {
public:
    FakeProcess(std::shared_ptr<FakeLauncher::Child> child, FakeTime* time)
        : child_(std::move(child))
        , time_(time)
    {
    }
    bool isRunning() const override { return child_->running; }
    void terminate() override
    {
        // Counts each request; a child set to ignore terminate keeps running, so the paths that go
        // on to kill can be tested.
        ++child_->terminates;
        if (!child_->ignoresTerminate)
            child_->running = false;
    }
    void kill() override
    {
        ++child_->kills;
        child_->running = false;
    }
    bool waitForExit(std::chrono::milliseconds timeout) override
    {
        // Waiting moves fake time forward by the whole timeout and runs any tasks that come due,
        // then reports whether the child has stopped; without a time object nothing advances.
        if (time_)
            time_->advance(timeout);
        return !child_->running;
    }

private:
    std::shared_ptr<FakeLauncher::Child> child_;
    FakeTime* time_;
};

} // namespace

std::unique_ptr<app::ServerProcess> FakeLauncher::launch(const app::LaunchSpec& spec, QString& error)
{
    // With failLaunch set, launch gives an error text and no process, and no child is recorded.
    if (failLaunch) {
        error = QStringLiteral("exec format error");
        return nullptr;
    }
    auto child = std::make_shared<Child>();
    child->spec = spec;
    // nextIgnoresTerminate is read at launch, so it has to be set before the start it should
    // affect.
    child->ignoresTerminate = nextIgnoresTerminate;
    children.push_back(child);
    return std::make_unique<FakeProcess>(child, time);
}

FakeHttpServer::FakeHttpServer()
{
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // Loops because several connections can be waiting on one signal.
        while (QTcpSocket* socket = server_.nextPendingConnection())
            serve(socket);
    });
}

QList<SeenRequest> FakeHttpServer::seenFor(const QByteArray& path) const
{
    QList<SeenRequest> list;
    for (const SeenRequest& request : seen_)
        if (request.target.split('?').first() == path)
            list.append(request);
    return list;
}

void FakeHttpServer::serve(QTcpSocket* socket)
{
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // The head may arrive over several reads, so nothing is parsed until the blank line that
        // ends it is in the buffer.
        qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
        SeenRequest request;
        QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        // Header names are lower-cased so that lookups such as content-length ignore case; a line
        // with no colon, or with one at the start, is skipped.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // Waits for the body as well: a head ending at index 50 with Content-Length 10 needs 64
        // bytes in the buffer.
        if (buffer->size() < headerEnd + 4 + length)
            return;
        request.body = buffer->mid(headerEnd + 4, length);
        buffer->clear();
        seen_.append(request);
        QByteArray path = request.target.split('?').first();
        auto it = answers_.constFind(path);
        // The path is matched without its query, so /api/version?ver=1.2.3 finds the answer for
        // /api/version; a path with no answer gets 404 with the body not found.
        int status = it == answers_.constEnd() ? 404 : it->first;
        QByteArray body = it == answers_.constEnd() ? QByteArray("not found") : it->second;
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        socket->write(reply);
        // Each connection gets one answer and is then closed, which matches the Connection: close
        // header.
        socket->disconnectFromHost();
    });
}

// Binds a free loopback port and closes it again, which gives a port that currently has no
// listener.
quint16 deadPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Pumps the event loop in short slices until done returns true or timeoutMs passes; done is
// checked before each slice, so a condition that is already true returns at once.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Pumps events for the whole time no matter what, for checks that something did not happen.
void settle(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
}

// Writes the body after a #!/bin/sh line, replacing any old file, and leaves it readable, writable
// and executable by the owner only.
QString writeScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

CoreFixture::CoreFixture()
{
    // Children started by the launcher advance the same fake clock that the core's timers use.
    launcher.time = &time;
    prefs = std::make_unique<app::Preferences>(dir.filePath(QStringLiteral("prefs/preferences.json")));
}

app::AppCore& CoreFixture::makeCore(const QString& apiBase, const QString& serviceBase, const QStringList& candidates)
{
    // The same FakeTime object fills two arguments, and the language and dark-mode callbacks read
    // the fixture's fields at each call, so tests can change them after the core is made.
    app::AppCore::Environment env(*prefs, time, time, launcher);
    env.apiBase = apiBase;
    env.serviceBase = serviceBase;
    env.serverCandidates = candidates;
    env.serverLogPath = dir.filePath(QStringLiteral(".veloxa/server.log"));
    env.systemLanguages = [this] { return languages; };
    env.systemIsDark = [this] { return systemDark; };
    // Fixed running version 1.2.3, which update checks send and compare offers against.
    env.appVersion = QStringLiteral("1.2.3");
    env.osVersion = QStringLiteral("6.1.0");
    env.arch = QStringLiteral("x86_64");
    core = std::make_unique<app::AppCore>(std::move(env));
    return *core;
}

} // namespace veloxa::test
