#pragma once

#include "ui/hud.hpp"
#include "ui/hud_host.hpp"

#include <QObject>
#include <QPointer>

#include <memory>

namespace veloxa::app {

class AppCore;
class Clock;
class Scheduler;
class Shell;
class Updater;

// Puts the HUD into the app: the host that answers the HUD's questions from the core and the shell, and the
// connections from the core's live answers, display tick and placement jobs, and from the shell's menu
// commands, look and screen changes. Create it before Shell::start(), which asks for the first show.
class HudLink : public QObject, private HudHost {
    Q_OBJECT

public:
    HudLink(AppCore& core, Shell& shell, Clock& clock, Scheduler& scheduler, QObject* parent = nullptr);
    ~HudLink() override;

    Hud& hud() { return *hud_; }

    // The update badges show the updater's offer and phase, follow its changes and start the update when
    // clicked; the resting status image gets the update dot from it.
    void followUpdater(Updater& updater);

private:
    Language language() const override;
    bool isDarkUI() const override;
    QString themePref() const override;
    QStringList agentNames() const override;
    std::vector<std::array<qint64, 4>> todayPerAgent() const override;
    std::unique_ptr<QMenu> newStatusMenu() override;
    void hudFlagsChanged(const Flags& flags, bool rebuild) override;
    void setStatusImage(const QIcon& icon) override;
    bool hudCanHide() const override;
    void showDashboard(const QString& path) override;
    void refreshNow() override;
    std::optional<hud::Point> savedHudPosition() const override;
    void saveHudPosition(hud::Point origin) override;
    void forgetHudPosition() override;
    std::optional<QString> updateVersion() const override;
    QString updatePhase() const override;
    void startUpdate() override;
    double now() const override;
    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) override;

    AppCore& core_;
    Shell& shell_;
    Clock& clock_;
    Scheduler& scheduler_;
    std::unique_ptr<Hud> hud_;
    QPointer<Updater> updater_;
};

} // namespace veloxa::app
