#pragma once

#include "core/clock.hpp"
#include "core/server_process.hpp"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace veloxa::app {

// Keeps the app's own server child: started when a live poll fails, at most once every 15 seconds and only
// while no child of ours runs; stopped when the app quits. A server that another program runs on the port
// answers the polls and is simply used.
class ServerSupervisor {
public:
    enum class Outcome { AlreadyRunning, TooSoon, NoCandidate, Started, LaunchFailed };

    struct Config {
        QStringList candidates;           // executable locations, first match wins
        QString logPath;                  // ~/.veloxa/server.log
        std::function<QString()> registryUrl; // VELOXA_REGISTRY_URL for the child
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    };

    ServerSupervisor(Clock& clock, ProcessLauncher& launcher, Config config);

    // One start attempt, when there is no running child and the last attempt lies more than 15 s back.
    Outcome ensureRunning();

    // The terminate signal, a wait of at most 2 s in 50 ms steps, then the kill signal.
    void stop();

    bool hasRunningChild() const { return child_ && child_->isRunning(); }

    // The app's own folder (where the bundle keeps the server), ~/.local/bin, /usr/local/bin.
    static QStringList defaultCandidates(const QString& appDir, const QString& home);

private:
    Clock& clock_;
    ProcessLauncher& launcher_;
    Config config_;
    std::unique_ptr<ServerProcess> child_;
    std::optional<double> lastAttempt_; // none until the first attempt, so the first failing poll starts at once
};

} // namespace veloxa::app
