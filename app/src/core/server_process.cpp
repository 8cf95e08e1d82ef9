// The server child as a QProcess. The log's folder (~/.veloxa, the server's own) is made first, so that the
// very first run has its log too; the child's output goes to the log file when that file can be written, else
// to the app's own standard output and error.

#include "core/server_process.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace veloxa::app {

namespace {

class QtServerProcess final : public ServerProcess {
public:
    QtServerProcess() = default;
    ~QtServerProcess() override
    {
        // A QProcess kills and waits for its child when destroyed; the app only lets one go once it ended or
        // was stopped, so this never blocks for long.
        process_.disconnect();
    }

    QProcess& process() { return process_; }

    bool isRunning() const override { return process_.state() != QProcess::NotRunning; }
    void terminate() override { process_.terminate(); }
    void kill() override { process_.kill(); }
    bool waitForExit(std::chrono::milliseconds timeout) override
    {
        if (process_.state() == QProcess::NotRunning)
            return true;
        return process_.waitForFinished(static_cast<int>(timeout.count()));
    }

private:
    QProcess process_;
};

// Creates the log empty, in a folder made when missing, then checks that it can be opened for writing.
bool prepareLog(const QString& path)
{
    if (path.isEmpty())
        return false;
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile create(path);
        if (create.open(QIODevice::WriteOnly | QIODevice::Truncate))
            create.close();
    }
    QFile check(path);
    if (!check.exists() || !check.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    return true;
}

} // namespace

std::unique_ptr<ServerProcess> QtProcessLauncher::launch(const LaunchSpec& spec, QString& error)
{
    auto child = std::make_unique<QtServerProcess>();
    QProcess& process = child->process();
    process.setProgram(spec.program);
    process.setArguments(spec.arguments);
    process.setProcessEnvironment(spec.environment);
    process.setStandardInputFile(QProcess::nullDevice());
    if (prepareLog(spec.logPath)) {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(spec.logPath, QIODevice::Append);
    } else {
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        error = process.errorString();
        return nullptr;
    }
    return child;
}

} // namespace veloxa::app
