#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace veloxa::app {

// How the server child is started.
struct LaunchSpec {
    QString program;
    QStringList arguments;
    QProcessEnvironment environment;
    QString logPath; // emptied, then receives the child's standard output and error; see QtProcessLauncher
};

// A started child process. Injected so that tests fake the child.
class ServerProcess {
public:
    virtual ~ServerProcess() = default;
    virtual bool isRunning() const = 0;
    virtual void terminate() = 0;  // the terminate signal
    virtual void kill() = 0;       // the kill signal, through the process object (never a bare pid)
    // Waits at most `timeout` for the child to end; true when it has ended.
    virtual bool waitForExit(std::chrono::milliseconds timeout) = 0;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // The running child, or nothing with the reason in `error`.
    virtual std::unique_ptr<ServerProcess> launch(const LaunchSpec& spec, QString& error) = 0;
};

// Starts real children with QProcess. The log file is created empty, its folder first when missing (a
// failure is ignored); when it can then be opened it receives both output streams, otherwise the child keeps
// the app's own.
class QtProcessLauncher final : public ProcessLauncher {
public:
    std::unique_ptr<ServerProcess> launch(const LaunchSpec& spec, QString& error) override;
};

} // namespace veloxa::app
