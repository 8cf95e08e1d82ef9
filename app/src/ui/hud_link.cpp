// The HUD's place in the app. The core polls the server and runs the timers; the HUD takes each live
// answer after the core took its share, draws on every display tick, and reports its flags back so that the
// status menu shows them. The saved position lives in the preferences under the HUD's two keys.

#include "ui/hud_link.hpp"

#include "core/app_core.hpp"
#include "core/clock.hpp"
#include "core/updater.hpp"
#include "ui/shell.hpp"

namespace veloxa::app {

// Implements the HUD's host from the core, the shell, the clock and the scheduler, and wires their
// signals to the one Hud it owns. The Hud is built in the initializer list with this object as its
// host, so each host call the Hud makes lands in the private overrides below. Core signals bring
// live answers, display ticks and placement jobs, and shell signals bring menu commands, look and
// screen changes. Every connection names the Hud as receiver or context, so Qt drops it when the
// Hud is destroyed. The updater joins only through followUpdater, and the update queries check
// that it is there.
HudLink::HudLink(AppCore& core, Shell& shell, Clock& clock, Scheduler& scheduler, QObject* parent)
    : QObject(parent), core_(core), shell_(shell), clock_(clock), scheduler_(scheduler), hud_(std::make_unique<Hud>(static_cast<HudHost&>(*this)))
{
    Hud* hud = hud_.get();
    connect(&core_.backend(), &BackendLink::liveAnswer, hud, &Hud::applyLive);
    connect(&core_, &AppCore::displayTick, hud, &Hud::animStep);
    // A placement job also raises the panel above other windows; the null check keeps the raise
    // from running when there is no panel.
    connect(&core_, &AppCore::hudPlacementDue, hud, [hud] {
        hud->positionHUD();
        if (hud->panel() != nullptr)
            hud->panel()->raise();
    });
    connect(&core_, &AppCore::localPrefsApplied, hud, &Hud::applyLocalTexts);
    connect(&core_.leaderboard(), &Leaderboard::rankLineChanged, hud, &Hud::setRankLine);
    connect(&shell_, &Shell::showHudRequested, hud, &Hud::showHUD);
    connect(&shell_, &Shell::appearanceChanged, hud, [hud] { hud->applyThemeToHUD(false); });
    connect(&shell_, &Shell::screensChanged, hud, &Hud::positionHUD);
    // Only the four HUD commands act here; any other menu action reaching this slot is ignored.
    connect(&shell_, &Shell::hudCommand, hud, [hud](MenuAction action) {
        switch (action) {
        case MenuAction::ToggleHud:
            hud->toggleHUD();
            return;
        case MenuAction::ToggleCompact:
            hud->toggleCompact();
            return;
        case MenuAction::ToggleDock:
            hud->toggleDock();
            return;
        case MenuAction::ResetHudPosition:
            hud->resetHUDPosition();
            return;
        default:
            return;
        }
    });
}

HudLink::~HudLink() = default;

void HudLink::followUpdater(Updater& updater)
{
    updater_ = &updater;
    connect(&updater, &Updater::changed, hud_.get(), &Hud::syncUpdateBadge);
    // One sync right away, so the badges show an offer the updater already holds and not only
    // later changes.
    hud_->syncUpdateBadge();
}

Language HudLink::language() const
{
    return core_.lang();
}

bool HudLink::isDarkUI() const
{
    return core_.isDarkUI();
}

QString HudLink::themePref() const
{
    return core_.themePref();
}

QStringList HudLink::agentNames() const
{
    return core_.backend().agentNames();
}

std::vector<std::array<qint64, 4>> HudLink::todayPerAgent() const
{
    return core_.backend().todayPerAgent();
}

std::unique_ptr<QMenu> HudLink::newStatusMenu()
{
    return shell_.newStatusMenu();
}

void HudLink::hudFlagsChanged(const Flags& flags, bool rebuild)
{
    // The host's flags are copied field by field into the core's own flag type; rebuild
    // additionally asks the core for a new status menu at once.
    core_.setHudFlags({flags.visible, flags.compact, flags.docked, flags.userMoved});
    if (rebuild)
        core_.rebuildStatusMenu();
}

void HudLink::setStatusImage(const QIcon& icon)
{
    shell_.setStatusImage(icon);
}

bool HudLink::hudCanHide() const
{
    // Hiding is allowed exactly when the core reports a tray.
    return core_.trayAvailable();
}

void HudLink::showDashboard(const QString& path)
{
    shell_.showDashboard(path);
}

void HudLink::refreshNow()
{
    core_.refreshNow();
}

std::optional<hud::Point> HudLink::savedHudPosition() const
{
    std::optional<QJsonValue> x = core_.prefs().stored(Pref::HudX);
    std::optional<QJsonValue> y = core_.prefs().stored(Pref::HudY);
    // Either key missing means no saved position, even if the other one is stored.
    if (!x || !y)
        return std::nullopt;
    // Both keys hold something: a value that is not a number reads as 0.
    return hud::Point {x->toDouble(0), y->toDouble(0)};
}

void HudLink::saveHudPosition(hud::Point origin)
{
    // Stored as two separate numbers, which forgetHudPosition removes together so that
    // savedHudPosition then reports none.
    core_.prefs().setNumber(Pref::HudX, origin.x);
    core_.prefs().setNumber(Pref::HudY, origin.y);
}

void HudLink::forgetHudPosition()
{
    core_.prefs().remove(Pref::HudX);
    core_.prefs().remove(Pref::HudY);
}

std::optional<QString> HudLink::updateVersion() const
{
    // updater_ is a QPointer, so it reads null once the updater is destroyed; a version is
    // reported only while an offer exists.
    if (updater_ && updater_->updateInfo())
        return updater_->updateInfo()->version;
    return std::nullopt;
}

QString HudLink::updatePhase() const
{
    // An empty phase stands for no updater.
    return updater_ ? updater_->updatePhase() : QString();
}

void HudLink::startUpdate()
{
    // Without an updater a click on the badges does nothing.
    if (updater_)
        updater_->perform(MenuAction::StartUpdate);
}

double HudLink::now() const
{
    return clock_.monotonicSeconds();
}

void HudLink::after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task)
{
    scheduler_.after(delay, context, std::move(task));
}

} // namespace veloxa::app
