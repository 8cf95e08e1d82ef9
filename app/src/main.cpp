// Veloxa, the menu-bar app: builds the core with the real clock, timers, child processes and preferences,
// puts the desktop shell on top and runs the event loop.

#include "core/app_core.hpp"
#include "core/quit_signals.hpp"
#include "core/server_supervisor.hpp"
#include "core/service.hpp"
#include "core/single_instance.hpp"
#include "core/updater.hpp"
#include "ui/app_icon.hpp"
#include "ui/hud_link.hpp"
#include "ui/shell.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QSysInfo>

int main(int argc, char** argv)
{
    using namespace veloxa::app;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veloxa"));
    QApplication::setApplicationVersion(QStringLiteral(VELOXA_APP_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    // Every window carries the app's icon; a desktop that matches windows to launchers finds our entry.
    QApplication::setWindowIcon(appIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("veloxa"));
    // A second start shows the running app and leaves.
    SingleInstance instance(SingleInstance::defaultPath());
    if (instance.handOffToRunning())
        return 0;
    quitOnTerminationSignals();

    Preferences prefs(Preferences::defaultPath());
    SystemClock clock;
    QtScheduler scheduler;
    QtProcessLauncher launcher;
    QString home = QDir::homePath();
    AppCore::Environment environment(prefs, clock, scheduler, launcher);
    environment.serviceBase = ServiceConfig::base();
    environment.serverCandidates = ServerSupervisor::defaultCandidates(QApplication::applicationDirPath(), home);
    environment.serverLogPath = QDir(home).filePath(QStringLiteral(".veloxa/server.log"));
    environment.systemLanguages = [] { return QLocale::system().uiLanguages(); };
    environment.systemIsDark = &Shell::systemIsDark;
    environment.appVersion = QApplication::applicationVersion();
    environment.osVersion = osVersionString(QSysInfo::kernelVersion());
    environment.arch = QSysInfo::currentCpuArchitecture();

    AppCore core(std::move(environment));
    Shell shell(core);
    HudLink hud(core, shell, clock, scheduler);
    Updater::Environment updates;
    updates.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    Updater updater(core, std::move(updates));
    QObject::connect(&shell, &Shell::updaterCommand, &updater, &Updater::perform);
    QObject::connect(&instance, &SingleInstance::activationRequested, &shell, &Shell::reopen);
    hud.followUpdater(updater);
    shell.start();
    return application.exec();
}
