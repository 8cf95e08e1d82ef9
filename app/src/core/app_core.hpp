#pragma once

#include "core/backend_link.hpp"
#include "core/clock.hpp"
#include "core/language.hpp"
#include "core/leaderboard.hpp"
#include "core/menu_model.hpp"
#include "core/preferences.hpp"
#include "core/server_address.hpp"
#include "core/telemetry.hpp"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace veloxa::app {

// The app's state and behaviour that need no screen: language and theme, the shared preferences and the
// status menu as data, and the parts it owns and ties together: the link to the server, the usage ping and
// the leaderboard. Everything runs on the main thread. The widgets, the HUD and the updater connect to the
// signals of the core and its parts and write the few flags of theirs that the status menu shows.
class AppCore : public QObject {
    Q_OBJECT

public:
    struct Environment {
        Environment(Preferences& p, Clock& c, Scheduler& s, ProcessLauncher& l)
            : prefs(p), clock(c), scheduler(s), launcher(l)
        {
        }
        Preferences& prefs;
        Clock& clock;
        Scheduler& scheduler;
        ProcessLauncher& launcher;
        QString apiBase = serverBaseUrl();
        QString serviceBase;                 // the built-in address of the maker's service
        QStringList serverCandidates;
        QString serverLogPath;
        std::function<QStringList()> systemLanguages;
        std::function<bool()> systemIsDark;
        QString appVersion;                  // empty: "dev"
        QString osVersion;
        QString arch;
    };

    // What the HUD shows of itself in the status menu; written by the HUD.
    struct HudFlags {
        bool visible = true;
        bool compact = false;
        bool docked = false;
        bool userMoved = false;
    };

    // What the updater shows in the status menu; written by the updater.
    struct UpdateMenuState {
        bool downloading = false;
        QString phase;
        std::optional<QString> version;
    };

    explicit AppCore(Environment environment, QObject* parent = nullptr);

    // The core's share of the start-up sequence: the first requests and every timer of the app.
    void start();

    // Language, theme and the shared preferences.
    Language lang() const;
    QString localized(const char* zh, const char* en) const;
    QString langPref() const;
    QString themePref() const;
    bool isDarkUI() const;
    Appearance resolvedAppearance() const;
    void syncSharedPrefs(const QJsonValue& settings);
    void applyLocalPrefs();

    // The link to the app's own server.
    BackendLink& backend() { return backend_; }
    void refreshNow();
    const QString& statusTitle() const { return statusTitle_; }
    void setStatusTitle(const QString& title);

    // The maker's service: the usage ping and the leaderboard.
    Telemetry& telemetry() { return telemetry_; }
    const Telemetry& telemetry() const { return telemetry_; }
    Leaderboard& leaderboard() { return leaderboard_; }

    // Menus.
    std::vector<MenuEntry> statusMenu();
    void rebuildStatusMenu() { Q_EMIT statusMenuChanged(); }
    // One of our menus opened or closed. While any is open, a records refresh that falls due waits for the
    // last one to close.
    void menuOpened();
    void menuClosed();
    bool menuOpen() const { return openMenus_ > 0; }
    // Without a tray the HUD is the only way back to the app, so the status menu does not offer to hide it.
    void setTrayAvailable(bool available) { trayAvailable_ = available; }
    bool trayAvailable() const { return trayAvailable_; }
    // Performs the core's own commands; every other one is passed on through actionRequested.
    void perform(MenuAction action, int tag);

    HudFlags hudFlags() const { return hud_; }
    void setHudFlags(const HudFlags& flags) { hud_ = flags; }
    const UpdateMenuState& updateMenuState() const { return update_; }
    void setUpdateMenuState(UpdateMenuState state) { update_ = std::move(state); }

    Preferences& prefs() { return env_.prefs; }

Q_SIGNALS:
    // The status menu shows something else: build a new one from statusMenu().
    void statusMenuChanged();
    void statusTitleChanged(const QString& title);
    // The language or theme changed: re-apply them to what is on screen.
    void localPrefsApplied();
    // A menu command that the widgets, the HUD or the updater carry out.
    void actionRequested(veloxa::app::MenuAction action, int tag);
    // Timers of the start-up sequence whose work belongs to the HUD and the updater.
    void displayTick();
    void hudPlacementDue();
    void updateCheckDue();

private:
    void showServerState(BackendLink::ServerState state);

    Environment env_;
    QNetworkAccessManager network_;
    Telemetry telemetry_;
    BackendLink backend_;
    Leaderboard leaderboard_;

    QString statusTitle_;
    std::optional<BackendLink::ServerState> serverState_; // what the status title tells, once known
    HudFlags hud_;
    int openMenus_ = 0;
    bool refreshDue_ = false;
    bool trayAvailable_ = true;
    UpdateMenuState update_;
};

} // namespace veloxa::app
