// The desktop shell: the tray icon and its status menu, rebuilt whole whenever what it shows changes (but
// never while the user has it open); the dashboard window with the main menu, both following the language and
// the theme as they change; and the window commands of the menus. The status item's title (" Starting…",
// " no server") is shown as the tray icon's tooltip. Without a tray the HUD is the only way back to the app, so
// nothing hides it; a tray that starts later is looked for once a second and gets the icon when it comes.

#include "ui/shell.hpp"

#include "core/server_address.hpp"
#include "ui/menu_builder.hpp"
#include "ui/menu_palette.hpp"
#include "ui/status_figure.hpp"

#include <QApplication>
#include <QEvent>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>

namespace veloxa::app {

namespace {

const QString kPagesBase = serverBaseUrl();
const QString kHudPanelName = QStringLiteral("hudPanel");
constexpr std::chrono::seconds kTrayWatchPeriod {1};

} // namespace

Shell::Shell(AppCore& core, TrayUse trayUse, QObject* parent)
    : QObject(parent)
    , core_(core)
    , trayUse_(trayUse)
{
    connect(&core_, &AppCore::statusMenuChanged, this, &Shell::rebuildTrayMenu);
    connect(&core_, &AppCore::statusTitleChanged, this, [this] {
        if (tray_)
            tray_->setToolTip(statusToolTip());
    });
    connect(&core_, &AppCore::actionRequested, this, &Shell::handleAction);
    connect(&core_, &AppCore::localPrefsApplied, this, [this] {
        refillMenuBar();
        applyMenuBarTheme();
    });
    connect(this, &Shell::appearanceChanged, this, &Shell::applyMenuBarTheme);
    trayWatch_.setInterval(kTrayWatchPeriod);
    connect(&trayWatch_, &QTimer::timeout, this, [this] {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            createTray();
    });
    if (qApp) {
        connect(qApp, &QCoreApplication::aboutToQuit, &core_.backend(), &BackendLink::stopServer);
        qApp->installEventFilter(this);
    }
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::screenAdded, this, &Shell::screensChanged);
        connect(gui, &QGuiApplication::screenRemoved, this, &Shell::screensChanged);
        connect(gui, &QGuiApplication::primaryScreenChanged, this, &Shell::screensChanged);
    }
}

Shell::~Shell() = default;

void Shell::start()
{
    installMainMenu();
    // The status item starts on the figure's resting frame; from then on the HUD's display tick draws it.
    showRestingImage();
    bool useTray = trayUse_ == TrayUse::Always
        || (trayUse_ == TrayUse::IfTheDesktopHasOne && QSystemTrayIcon::isSystemTrayAvailable());
    core_.setTrayAvailable(false);
    if (useTray)
        createTray();
    else if (trayUse_ == TrayUse::IfTheDesktopHasOne)
        trayWatch_.start();
    core_.start();
    Q_EMIT showHudRequested();
}

void Shell::createTray()
{
    trayWatch_.stop();
    if (tray_)
        return;
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setIcon(statusIcon_);
    tray_->setToolTip(statusToolTip());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            reopen();
    });
    // From now on the menu may hide the HUD: the tray icon is the way back.
    core_.setTrayAvailable(true);
    core_.rebuildStatusMenu();
    tray_->show();
}

QString Shell::statusToolTip() const
{
    return QStringLiteral("Veloxa") + core_.statusTitle();
}

void Shell::installMainMenu()
{
    mainMenu_ = buildMainMenu(core_.lang());
}

void Shell::refillMenuBar()
{
    installMainMenu();
    if (!dashboard_)
        return;
    QMenuBar* bar = dashboard_->menuBar();
    // The old menus may be the ones whose item is being handled right now.
    for (QMenu* menu : bar->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        menu->deleteLater();
    bar->clear();
    fillMenuBar(*bar, mainMenu_, [this](MenuAction action, int tag) { handleAction(action, tag); });
}

void Shell::applyMenuBarTheme()
{
    if (!dashboard_)
        return;
    // The system's own colours while they are of the theme's shade, else colours of that shade.
    bool dark = core_.isDarkUI();
    QPalette palette = dark == systemIsDark() ? QGuiApplication::palette() : shadePalette(dark);
    QMenuBar* bar = dashboard_->menuBar();
    bar->setPalette(palette);
    // The menus are windows of their own: the bar's colours do not reach them by themselves.
    for (QMenu* menu : bar->findChildren<QMenu*>())
        menu->setPalette(palette);
}

void Shell::rebuildTrayMenu()
{
    if (!tray_)
        return;
    if (trayMenu_ && trayMenu_->isVisible()) {
        trayRebuildDue_ = true;
        return;
    }
    trayRebuildDue_ = false;
    std::unique_ptr<QMenu> menu = newStatusMenu();
    connect(menu.get(), &QMenu::aboutToHide, this, &Shell::trayMenuClosed);
    tray_->setContextMenu(menu.get());
    // The old menu may be the one whose item is being handled right now.
    if (trayMenu_)
        trayMenu_.release()->deleteLater();
    trayMenu_ = std::move(menu);
}

void Shell::trayMenuClosed()
{
    // The chosen item, if any, is handled after the menu hides: rebuild once that is done.
    if (trayRebuildDue_)
        QTimer::singleShot(0, this, &Shell::rebuildTrayMenu);
}

std::unique_ptr<QMenu> Shell::newStatusMenu()
{
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("statusMenu"));
    // The figures are lines without a command: drawn as disabled items, yet as legible as the rest.
    menu->setPalette(legibleDisabledText(menu->palette()));
    fillMenu(*menu, core_.statusMenu(), [this](MenuAction action, int tag) { core_.perform(action, tag); });
    // Counted open from its showing until it hides or goes away, whichever comes first.
    auto counted = std::make_shared<bool>(false);
    AppCore* core = &core_;
    connect(menu.get(), &QMenu::aboutToShow, &core_, [core, counted] {
        if (!*counted) {
            *counted = true;
            core->menuOpened();
        }
    });
    auto close = [core, counted] {
        if (*counted) {
            *counted = false;
            core->menuClosed();
        }
    };
    connect(menu.get(), &QMenu::aboutToHide, &core_, close);
    connect(menu.get(), &QObject::destroyed, &core_, close);
    return menu;
}

void Shell::showDashboard(const QString& path)
{
    if (dashboard_) {
        dashboard_->bringToFront();
        return;
    }
    if (mainMenu_.empty())
        installMainMenu();
    dashboard_ = std::make_unique<DashboardWindow>();
    fillMenuBar(*dashboard_->menuBar(), mainMenu_, [this](MenuAction action, int tag) { handleAction(action, tag); });
    applyMenuBarTheme();
    dashboard_->load(QUrl(kPagesBase + path));
    dashboard_->bringToFront();
}

void Shell::showAbout()
{
    if (!dashboard_) {
        showDashboard(QStringLiteral("/about"));
        return;
    }
    dashboard_->load(QUrl(kPagesBase + QStringLiteral("/about")));
    dashboard_->bringToFront();
}

bool Shell::isOwnWindow(const QWidget* window) const
{
    // The windows the app opens itself. On X11 the tray icon is a top-level window as well: it is never
    // hidden (nothing would be left to click to come back) and never counts as a visible window.
    return window == dashboard_.get() || window->objectName() == kHudPanelName;
}

bool Shell::anyWindowVisible() const
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (isOwnWindow(window) && window->isVisible())
            return true;
    return false;
}

void Shell::hideWindows()
{
    // Without a tray the HUD is the way back, so it stays.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        bool hides = isOwnWindow(window) && (tray_ || window->objectName() != kHudPanelName);
        if (hides && window->isVisible()) {
            hiddenWindows_.emplace_back(window);
            window->hide();
        }
    }
}

bool Shell::showHiddenHud()
{
    auto hud = std::find_if(hiddenWindows_.begin(), hiddenWindows_.end(),
                            [](const QPointer<QWidget>& window) { return window && window->objectName() == kHudPanelName; });
    if (hud == hiddenWindows_.end())
        return false;
    QPointer<QWidget> window = *hud;
    hiddenWindows_.erase(hud);
    window->show();
    return true;
}

void Shell::showHiddenWindows()
{
    for (const QPointer<QWidget>& window : hiddenWindows_)
        if (window)
            window->show();
    hiddenWindows_.clear();
}

void Shell::reopen()
{
    // A hidden app comes back whole first, as it does when its icon is clicked; whether a window was
    // visible is settled after that and before the HUD shows, as the Dock tells it with its click.
    showHiddenWindows();
    bool anyVisible = anyWindowVisible();
    Q_EMIT showHudRequested();
    if (!anyVisible)
        showDashboard(QStringLiteral("/"));
}

void Shell::handleAction(MenuAction action, int tag)
{
    switch (action) {
    case MenuAction::OpenDashboard:
        showDashboard(QStringLiteral("/"));
        return;
    case MenuAction::About:
        showAbout();
        return;
    case MenuAction::Quit:
        QCoreApplication::quit();
        return;
    case MenuAction::Hide:
        hideWindows();
        return;
    case MenuAction::HideOthers:
        // Other programs' windows are not ours to hide on this desktop.
        return;
    case MenuAction::ShowAll:
        showHiddenWindows();
        return;
    case MenuAction::Undo:
    case MenuAction::Redo:
    case MenuAction::Cut:
    case MenuAction::Copy:
    case MenuAction::Paste:
    case MenuAction::SelectAll:
        editCommand(action);
        return;
    case MenuAction::ToggleHud:
        if (!tray_ && core_.hudFlags().visible)
            return;
        // A HUD hidden with the app still carries the tick: the item brings it back instead of hiding it
        // a second time, which would take a second click to undo.
        if (showHiddenHud())
            return;
        Q_EMIT hudCommand(action);
        return;
    case MenuAction::ToggleCompact:
    case MenuAction::ToggleDock:
    case MenuAction::ResetHudPosition:
        Q_EMIT hudCommand(action);
        return;
    case MenuAction::StartUpdate:
    case MenuAction::OpenUpdateUrl:
    case MenuAction::CheckUpdate:
        Q_EMIT updaterCommand(action);
        return;
    default:
        core_.perform(action, tag);
        return;
    }
}

void Shell::editCommand(MenuAction action)
{
    // The focused text field handles the edit commands; in the dashboard that is the web page.
    QWidget* focus = QApplication::focusWidget();
    if (dashboard_ && focus && (focus == dashboard_->web() || dashboard_->web()->isAncestorOf(focus))) {
        QWebEnginePage::WebAction web = QWebEnginePage::Undo;
        switch (action) {
        case MenuAction::Redo: web = QWebEnginePage::Redo; break;
        case MenuAction::Cut: web = QWebEnginePage::Cut; break;
        case MenuAction::Copy: web = QWebEnginePage::Copy; break;
        case MenuAction::Paste: web = QWebEnginePage::Paste; break;
        case MenuAction::SelectAll: web = QWebEnginePage::SelectAll; break;
        default: break;
        }
        dashboard_->web()->triggerPageAction(web);
        return;
    }
    if (!focus)
        return;
    const char* slot = "undo";
    switch (action) {
    case MenuAction::Redo: slot = "redo"; break;
    case MenuAction::Cut: slot = "cut"; break;
    case MenuAction::Copy: slot = "copy"; break;
    case MenuAction::Paste: slot = "paste"; break;
    case MenuAction::SelectAll: slot = "selectAll"; break;
    default: break;
    }
    QMetaObject::invokeMethod(focus, slot);
}

void Shell::setStatusImage(const QIcon& icon)
{
    statusIcon_ = icon;
    if (tray_)
        tray_->setIcon(icon);
}

void Shell::showRestingImage()
{
    setStatusImage(StatusFigure::trayIcon(hud::Gait::Run, 0, desktopPanelShade(), core_.updateMenuState().version.has_value()));
}

bool Shell::systemIsDark()
{
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool Shell::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
        if (event->type() == QEvent::ThemeChange)
            rereadDesktopPanelShade();
        Q_EMIT appearanceChanged();
    }
    return QObject::eventFilter(watched, event);
}

} // namespace veloxa::app
