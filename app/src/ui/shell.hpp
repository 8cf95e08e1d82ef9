#pragma once

#include "core/app_core.hpp"
#include "ui/dashboard_window.hpp"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>
#include <vector>

namespace veloxa::app {

// The application shell on the desktop: the tray icon with the status menu (when the desktop has a tray),
// the dashboard window with the main menu, and the commands that belong to them. The HUD (a frameless
// always-on-top tool window) connects to the signals below and offers newStatusMenu() from its context menu,
// which is the only way to the status menu on a desktop without a tray.
class Shell : public QObject {
    Q_OBJECT

public:
    // Whether start() puts an icon into the tray: when the desktop has a tray (the app), or always or never
    // (tests, which have no desktop).
    enum class TrayUse { IfTheDesktopHasOne, Always, Never };

    explicit Shell(AppCore& core, TrayUse trayUse = TrayUse::IfTheDesktopHasOne, QObject* parent = nullptr);
    ~Shell() override;

    // The start-up sequence: main menu, status item and its menu, then the core's requests and timers. A
    // desktop whose tray starts after the app gets the icon as soon as the tray is there.
    void start();

    // Shows the dashboard window, creating it on `path` the first time; later calls only bring it back.
    void showDashboard(const QString& path);
    // Shows the about page in the dashboard window.
    void showAbout();
    // The stand-in for a click on the Dock icon: a click on the tray icon.
    void reopen();

    // A new status menu built from the current state (the HUD's context menu opens one each time). While it
    // is open the core holds its records refresh.
    std::unique_ptr<QMenu> newStatusMenu();
    void handleAction(MenuAction action, int tag);

    // The status item's image (the HUD's running figure sets it frame by frame).
    void setStatusImage(const QIcon& icon);
    const QIcon& statusImage() const { return statusIcon_; }
    // The figure's resting frame, with the update dot when a newer version is known.
    void showRestingImage();

    static bool systemIsDark();

    QSystemTrayIcon* tray() const { return tray_.get(); }
    QMenu* trayMenu() const { return trayMenu_.get(); }
    DashboardWindow* dashboard() const { return dashboard_.get(); }
    const std::vector<MenuEntry>& mainMenu() const { return mainMenu_; }
    QString statusToolTip() const;

Q_SIGNALS:
    // For the HUD: show it, carry out one of its menu commands, follow the system's look and screens.
    void showHudRequested();
    void hudCommand(veloxa::app::MenuAction action);
    void appearanceChanged();
    void screensChanged();
    // For the updater: one of its menu commands.
    void updaterCommand(veloxa::app::MenuAction action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void installMainMenu();
    // The dashboard window's menu bar in the current language, and its colours in the current theme.
    void refillMenuBar();
    void applyMenuBarTheme();
    void createTray();
    void rebuildTrayMenu();
    void trayMenuClosed();
    bool isOwnWindow(const QWidget* window) const;
    bool anyWindowVisible() const;
    // "Hide Veloxa" and "Show All": the app's own windows leave the screen and come back; the tray icon stays.
    void hideWindows();
    void showHiddenWindows();
    bool showHiddenHud();
    void editCommand(MenuAction action);

    AppCore& core_;
    TrayUse trayUse_;
    std::vector<MenuEntry> mainMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    // Looks for a tray while the desktop has none (until one comes).
    QTimer trayWatch_;
    QIcon statusIcon_;
    std::unique_ptr<QMenu> trayMenu_;
    // A rebuild fell due while the tray menu was open: it happens when the menu closes.
    bool trayRebuildDue_ = false;
    std::unique_ptr<DashboardWindow> dashboard_;
    std::vector<QPointer<QWidget>> hiddenWindows_;
};

} // namespace veloxa::app
