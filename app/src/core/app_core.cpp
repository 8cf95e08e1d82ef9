// The app's headless core: construction, the start-up timers, language and theme, the shared preferences
// and the status menu, and the wiring of the parts the core owns: the server link, the usage ping and the
// leaderboard.

#include "core/app_core.hpp"

#include "core/service.hpp"

#include <QCoreApplication>

namespace veloxa::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshPeriod = 60s;
constexpr auto kLivePeriod = 1s;
constexpr auto kDisplayTickPeriod = 80ms;
constexpr auto kPingDelay = 3s;
constexpr auto kPingPeriod = std::chrono::seconds(21600);
constexpr auto kUpdateCheckPeriod = std::chrono::seconds(86400);
constexpr std::chrono::milliseconds kHudPlacementDelays[] = {500ms, 1500ms, 3000ms};

} // namespace

// The members are built in their declaration order (env_, network_, telemetry_, backend_,
// leaderboard_), so each one handed to a later one already exists; the lambdas capture this and
// read lang(), telemetry_ or hud_ only when called.
AppCore::AppCore(Environment environment, QObject* parent)
    : QObject(parent)
    , env_(std::move(environment))
    , telemetry_({{env_.prefs, env_.clock, network_, [this] { return lang(); }}, env_.serviceBase, env_.appVersion,
          env_.osVersion, env_.arch})
    , backend_({env_.clock, env_.scheduler, env_.launcher, network_, env_.apiBase, env_.serverCandidates,
          env_.serverLogPath, [this] { return telemetry_.telURL() + QStringLiteral("/registry.json"); }})
    , leaderboard_({{env_.prefs, env_.clock, network_, [this] { return lang(); }}, telemetry_, backend_,
          [this] { return hud_.compact; }})
{
    // Each /api/live answer passes its settings to syncSharedPrefs, and every change the status
    // menu shows asks for a new menu.
    connect(&backend_, &BackendLink::settingsReceived, this, &AppCore::syncSharedPrefs);
    connect(&backend_, &BackendLink::serverStateChanged, this, &AppCore::showServerState);
    connect(&backend_, &BackendLink::dataApplied, this, &AppCore::statusMenuChanged);
    connect(&telemetry_, &Telemetry::enabledChanged, this, &AppCore::statusMenuChanged);
    connect(&leaderboard_, &Leaderboard::settingsChanged, this, &AppCore::statusMenuChanged);
}

void AppCore::start()
{
    Scheduler& timers = env_.scheduler;
    // A periodic task first runs one period after it is set up, so the refresh and the live poll
    // are also run once at once.
    backend_.refresh();
    // Every 60 s (kRefreshPeriod) the records refresh runs, unless a menu is open.
    timers.every(kRefreshPeriod, this, [this] {
        // An open menu is not rebuilt under the user: the refresh waits until it closes.
        if (openMenus_ > 0)
            refreshDue_ = true;
        else
            backend_.refresh();
    });
    backend_.pollLive();
    timers.every(kLivePeriod, this, [this] { backend_.pollLive(); });
    // Every 80 ms (kDisplayTickPeriod) the HUD gets a display tick.
    timers.every(kDisplayTickPeriod, this, [this] { Q_EMIT displayTick(); });
    // The HUD is placed three times, 0.5, 1.5 and 3 s after start.
    for (auto delay : kHudPlacementDelays)
        timers.after(delay, this, [this] { Q_EMIT hudPlacementDue(); });
    timers.after(kPingDelay, this, [this] { telemetry_.pingTelemetry(); });
    // After the first ping 3 s in, the ping repeats every 21600 s, which is six hours.
    timers.every(kPingPeriod, this, [this] { telemetry_.pingTelemetry(); });
    Q_EMIT updateCheckDue();
    // After the check at start, the update check repeats every 86400 s, which is one day.
    timers.every(kUpdateCheckPeriod, this, [this] { Q_EMIT updateCheckDue(); });
}

Language AppCore::lang() const
{
    // Without a system-language source the list is empty, and effectiveLanguage gets only the
    // preference.
    QStringList system = env_.systemLanguages ? env_.systemLanguages() : QStringList();
    return effectiveLanguage(langPref(), system);
}

QString AppCore::localized(const char* zh, const char* en) const
{
    return app::localized(lang(), zh, en);
}

QString AppCore::langPref() const
{
    return env_.prefs.text(Pref::Lang);
}

QString AppCore::themePref() const
{
    return env_.prefs.text(Pref::Theme);
}

bool AppCore::isDarkUI() const
{
    // Without a dark-mode source the system counts as light.
    return isDarkTheme(themePref(), env_.systemIsDark && env_.systemIsDark());
}

Appearance AppCore::resolvedAppearance() const
{
    return app::resolvedAppearance(themePref());
}

void AppCore::syncSharedPrefs(const QJsonValue& settings)
{
    if (!settings.isObject())
        return;
    QJsonObject object = settings.toObject();
    QJsonValue langValue = object.value(QLatin1String("lang"));
    QJsonValue themeValue = object.value(QLatin1String("theme"));
    // A missing or non-text lang or theme resets to "sys" or "auto", so the server's settings
    // always win.
    QString language = langValue.isString() ? langValue.toString() : QStringLiteral("sys");
    QString theme = themeValue.isString() ? themeValue.toString() : QStringLiteral("auto");
    bool changed = false;
    // Only changed values are written, and applyLocalPrefs runs only on a change. Since this runs
    // on each live answer, an unchanged answer every second redraws nothing.
    if (language != langPref()) {
        env_.prefs.setText(Pref::Lang, language);
        changed = true;
    }
    if (theme != themePref()) {
        env_.prefs.setText(Pref::Theme, theme);
        changed = true;
    }
    if (changed)
        applyLocalPrefs();
}

void AppCore::applyLocalPrefs()
{
    // The HUD re-applies its theme and resets its texts, the status title takes the new language; the
    // status menu is built anew.
    Q_EMIT localPrefsApplied();
    // The stored state is shown again so the status title takes the new language.
    if (serverState_)
        showServerState(*serverState_);
    Q_EMIT statusMenuChanged();
}

void AppCore::menuOpened()
{
    ++openMenus_;
}

void AppCore::menuClosed()
{
    // An extra close does not drive the count below zero.
    if (openMenus_ > 0)
        --openMenus_;
    // However many refreshes fell due while menus were open, one refresh runs when the last one
    // closes.
    if (openMenus_ == 0 && refreshDue_) {
        refreshDue_ = false;
        backend_.refresh();
    }
}

std::vector<MenuEntry> AppCore::statusMenu()
{
    StatusMenuState state;
    state.aggregate = backend_.aggregate();
    state.language = lang();
    state.hasRecords = backend_.hasRecords();
    state.agentNames = backend_.agentNames();
    state.hudVisible = hud_.visible;
    state.hudCompact = hud_.compact;
    state.hudDocked = hud_.docked;
    state.hudUserMoved = hud_.userMoved;
    // Without a tray the HUD is the only way back, so the menu is told it must not offer to hide
    // it.
    state.hudIsTheWayBack = !trayAvailable_;
    state.lbEnabled = leaderboard_.lbEnabled();
    // The leaderboard and update entries appear only when serviceUrl makes an address of the
    // service's URL.
    state.leaderboardService = serviceUrl(leaderboard_.lbURL()).has_value();
    state.updateService = serviceUrl(telemetry_.telURL()).has_value();
    state.leaderboardRangeDays = leaderboard_.rangeDays();
    state.telEnabled = telemetry_.telEnabled();
    state.updateDownloading = update_.downloading;
    state.updatePhase = update_.phase;
    state.updateVersion = update_.version;
    return buildStatusMenu(state);
}

void AppCore::perform(MenuAction action, int tag)
{
    switch (action) {
    case MenuAction::Refresh:
        // A refresh asked for from the menu runs at once; it does not clear refreshDue_.
        refreshNow();
        return;
    case MenuAction::ToggleLeaderboard:
        leaderboard_.toggleLB();
        return;
    case MenuAction::SetLbDays:
        leaderboard_.setLbDays(tag);
        return;
    case MenuAction::ToggleTelemetry:
        telemetry_.toggleTelemetry();
        return;
    default:
        // Every command the core does not carry out goes to the widgets, the HUD or the updater
        // with its tag.
        Q_EMIT actionRequested(action, tag);
        return;
    }
}

void AppCore::refreshNow()
{
    backend_.refresh();
    backend_.pollLive();
    leaderboard_.lbTick();
    telemetry_.pingTelemetry();
}

void AppCore::showServerState(BackendLink::ServerState state)
{
    // The state is kept before the title is set, for applyLocalPrefs to show it again later.
    serverState_ = state;
    switch (state) {
    case BackendLink::ServerState::Answering:
        // The server answers again: the starting and missing-server hints go.
        setStatusTitle(QString());
        return;
    case BackendLink::ServerState::Starting:
        setStatusTitle(localized(" 启动中…", " Starting…"));
        return;
    case BackendLink::ServerState::Missing:
        setStatusTitle(localized(" 未找到服务端", " no server"));
        return;
    }
}

void AppCore::setStatusTitle(const QString& title)
{
    // Live answers report Answering every second; an unchanged title sends no signal.
    if (title == statusTitle_)
        return;
    statusTitle_ = title;
    Q_EMIT statusTitleChanged(statusTitle_);
}

} // namespace veloxa::app
