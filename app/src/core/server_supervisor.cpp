// Supervision of the server child. The start is spaced by the monotonic clock and counted before anything
// else, so a search that finds nothing and a launch that fails both wait their 15 seconds.

#include "core/server_supervisor.hpp"

#include "core/server_address.hpp"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace veloxa::app {

namespace {

// ensureRunning refuses a start unless strictly more than this many seconds have passed since the
// last attempt. At exactly 15 s it still answers TooSoon.
constexpr double kStartSpacingSeconds = 15.0;
constexpr double kStopWaitSeconds = 2.0;
// stop polls the child in steps of this length until kStopWaitSeconds have run out on clock_, so
// the wait is about 40 steps.
constexpr std::chrono::milliseconds kStopStep {50};

// A missing path or a directory fails isFile, so only an existing regular file with an execute
// permission counts as a candidate.
bool isExecutableFile(const QString& path)
{
    QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

ServerSupervisor::ServerSupervisor(Clock& clock, ProcessLauncher& launcher, Config config)
    : clock_(clock)
    , launcher_(launcher)
    , config_(std::move(config))
{
}

// The bundled server is listed only when something exists at that path. The two fixed locations
// are always listed and are checked for an executable only later, in ensureRunning.
QStringList ServerSupervisor::defaultCandidates(const QString& appDir, const QString& home)
{
    QStringList list;
    QString own = QDir(appDir).filePath(QStringLiteral("veloxa-server"));
    if (QFileInfo::exists(own))
        list.append(own);
    list.append(QDir(home).filePath(QStringLiteral(".local/bin/veloxa-server")));
    list.append(QStringLiteral("/usr/local/bin/veloxa-server"));
    return list;
}

ServerSupervisor::Outcome ServerSupervisor::ensureRunning()
{
    if (hasRunningChild())
        return Outcome::AlreadyRunning;
    double now = clock_.monotonicSeconds();
    // The negated test treats any gap not above the spacing as too soon. For example, with the
    // last attempt at 100.0, a call at 115.0 gives TooSoon and one at 115.1 goes on.
    if (lastAttempt_ && !(now - *lastAttempt_ > kStartSpacingSeconds))
        return Outcome::TooSoon;
    // The attempt is recorded before the search and the launch, so an attempt that ends in
    // NoCandidate or LaunchFailed also blocks the next 15 s.
    lastAttempt_ = now;

    QString program;
    for (const QString& candidate : config_.candidates) {
        if (isExecutableFile(candidate)) {
            program = candidate;
            break;
        }
    }
    if (program.isEmpty())
        return Outcome::NoCandidate;

    LaunchSpec spec;
    spec.program = program;
    spec.arguments = {QStringLiteral("--port"), serverPortText()};
    spec.environment = config_.environment;
    // The variable is always set and replaces any inherited value. Without a registryUrl function
    // it is set to an empty text.
    spec.environment.insert(QStringLiteral("VELOXA_REGISTRY_URL"), config_.registryUrl ? config_.registryUrl() : QString());
    spec.logPath = config_.logPath;
    QString error;
    std::unique_ptr<ServerProcess> child = launcher_.launch(spec, error);
    if (!child) {
        // Plain text, never a format.
        QByteArray line = "Veloxa: could not start backend: " + error.toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
        return Outcome::LaunchFailed;
    }
    // Only a successful launch replaces child_, which drops an earlier child that has already
    // ended. A failed launch keeps the old object.
    child_ = std::move(child);
    return Outcome::Started;
}

void ServerSupervisor::stop()
{
    if (!hasRunningChild())
        return;
    child_->terminate();
    // The deadline comes from the injected clock, so a fake clock in tests decides how many 50 ms
    // waits run. Each waitForExit may return early once the child ends.
    double deadline = clock_.monotonicSeconds() + kStopWaitSeconds;
    while (child_->isRunning() && clock_.monotonicSeconds() < deadline)
        child_->waitForExit(kStopStep);
    // After the kill, one more short wait follows. child_ is kept, and hasRunningChild turns false
    // once the process reports that it has ended.
    if (child_->isRunning()) {
        child_->kill();
        child_->waitForExit(kStopStep);
    }
}

} // namespace veloxa::app
