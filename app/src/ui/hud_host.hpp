#pragma once

#include "core/hud/geometry.hpp"
#include "core/language.hpp"

#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace veloxa::app {

// What the HUD needs from the rest of the app: the language and look, today's rows per agent, the status
// menu and the status item, the dashboard, the saved position, the updater's state, the monotonic clock
// and delayed jobs. The app's shell implements it (AppHudHost); tests give a fake.
class HudHost {
public:
    // What the status menu shows of the HUD.
    struct Flags {
        bool visible = true;
        bool compact = false;
        bool docked = false;
        bool userMoved = false;
    };

    virtual ~HudHost() = default;

    virtual Language language() const = 0;
    virtual bool isDarkUI() const = 0;
    virtual QString themePref() const = 0;

    virtual QStringList agentNames() const = 0;
    virtual std::vector<std::array<qint64, 4>> todayPerAgent() const = 0;

    virtual std::unique_ptr<QMenu> newStatusMenu() = 0;
    // Mirrors the HUD's flags into the status menu; rebuild: replace the menu at once.
    virtual void hudFlagsChanged(const Flags& flags, bool rebuild) = 0;
    virtual void setStatusImage(const QIcon& icon) = 0;
    // Whether the HUD may leave the screen: not where it is the only way back to the app (no tray).
    virtual bool hudCanHide() const { return true; }

    virtual void showDashboard(const QString& path) = 0;
    virtual void refreshNow() = 0;

    virtual std::optional<hud::Point> savedHudPosition() const = 0;
    virtual void saveHudPosition(hud::Point origin) = 0;
    virtual void forgetHudPosition() = 0;

    // The updater's offer and status text; startUpdate is the badges' action.
    virtual std::optional<QString> updateVersion() const { return std::nullopt; }
    virtual QString updatePhase() const { return QString(); }
    virtual void startUpdate() {}

    // Seconds of the monotonic clock.
    virtual double now() const = 0;
    // Runs task once after delay on the main thread, unless context is gone by then.
    virtual void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) = 0;
};

} // namespace veloxa::app
