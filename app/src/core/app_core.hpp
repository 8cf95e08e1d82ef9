#pragma once

#include "core/aggregation.hpp"
#include "core/clock.hpp"
#include "core/language.hpp"
#include "core/leaderboard.hpp"
#include "core/menu_model.hpp"
#include "core/preferences.hpp"
#include "core/server_supervisor.hpp"
#include "core/telemetry.hpp"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

namespace veloxa::app {

// The app's state and behaviour that need no screen: the link to the server (polling, aggregation,
// supervision of the child), the shared preferences and the status menu as data; it owns the usage ping and
// the leaderboard and ties them to the rest. Everything runs on the main thread; the one heavy step, reading /api/data, runs on a worker
// and hands its result back. The widgets, the HUD and the updater connect to its signals and write the
// few flags of theirs that the status menu shows.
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
        QString apiBase = QStringLiteral("http://127.0.0.1:8737");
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
    ~AppCore() override;

    // The core's share of the start-up sequence: the first requests and every timer of the app.
    void start();

    // Language, theme and the shared preferences.
    Language lang() const;
    QString L(const char* zh, const char* en) const;
    QString langPref() const;
    QString themePref() const;
    bool isDarkUI() const;
    Appearance resolvedAppearance() const;
    void syncSharedPrefs(const QJsonValue& settings);
    void applyLocalPrefs();

    // The server link.
    void refresh();
    void pollLive();
    void refreshNow();
    const Aggregate& aggregate();
    const QStringList& agentNames() const { return agentNames_; }
    bool hasRecords() const { return recordCount_ > 0; }
    const std::vector<AgentRow>& todayPerAgent();
    void setTodayPerAgent(std::vector<AgentRow> rows);
    int refreshRetry() const { return refreshRetry_; }
    qint64 aggGen() const { return aggGen_; }   // counts applied /api/data answers; the totals cache keys on it
    void ensureServerRunning();
    void stopServer();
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
    // One good /api/live answer, after the core took its share (settings, per-agent rows, title).
    void liveAnswer(const QJsonObject& live);
    // A good /api/data answer was applied.
    void dataApplied();
    // The language or theme changed: re-apply them to what is on screen.
    void localPrefsApplied();
    // A menu command that the widgets, the HUD or the updater carry out.
    void actionRequested(veloxa::app::MenuAction action, int tag);
    // Timers of the start-up sequence whose work belongs to the HUD and the updater.
    void displayTick();
    void hudPlacementDue();
    void updateCheckDue();

private:
    void applyDataReply(std::optional<DataReply> reply);
    void applyLive(const QJsonObject& live);

    Environment env_;
    QNetworkAccessManager network_;
    QThreadPool parsePool_;
    Telemetry telemetry_;
    Leaderboard leaderboard_;
    ServerSupervisor supervisor_;
    QUrl dataUrl_;
    QUrl liveUrl_;

    std::vector<RecordFigures> records_;
    qsizetype recordCount_ = 0;
    QStringList agentNames_;
    std::optional<std::vector<AgentRow>> todayPerAgent_;
    qint64 aggGen_ = 0;                 // bumped by each applied /api/data answer
    int refreshRetry_ = 0;
    std::optional<Aggregate> aggCache_;
    qint64 aggCacheGen_ = -1;
    double aggDayStart_ = -1;

    QString statusTitle_;
    HudFlags hud_;
    int openMenus_ = 0;
    bool refreshDue_ = false;
    bool trayAvailable_ = true;
    UpdateMenuState update_;
};

} // namespace veloxa::app
