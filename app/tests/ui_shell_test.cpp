#include "ui/shell.hpp"

#include "test_support.hpp"
#include "ui/menu_palette.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QMenuBar>
#include <QPointer>
#include <QSignalSpy>
#include <QWebEngineView>

#include <algorithm>

namespace veloxa::app {
namespace {

QStringList actionTitles(const QMenu& menu)
{
    QStringList list;
    for (QAction* action : menu.actions())
        list.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    return list;
}

QAction* findAction(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

TEST(Shell, StatusMenuCarriesTheCoreState)
{
    test::FakeHttpServer server;
    test::CoreFixture fx;
    fx.prefs->setText(Pref::Lang, "en");
    fx.prefs->setFlag(Pref::OptIn, true);
    fx.prefs->setInteger(Pref::LeaderboardDays, 14);
    AppCore& core = fx.makeCore(server.base());
    Shell shell(core);
    std::unique_ptr<QMenu> menu = shell.newStatusMenu();
    QStringList titles = actionTitles(*menu);
    EXPECT_EQ(titles.first(), "⚠️ No data yet (check the 8737 service)");
    EXPECT_FALSE(menu->actions().first()->isEnabled());
    QAction* hud = findAction(*menu, "Show Floating HUD");
    ASSERT_TRUE(hud);
    EXPECT_TRUE(hud->isCheckable() && hud->isChecked());
    EXPECT_TRUE(hud->shortcut().isEmpty());
    // A stored range of 14 days reads as 7: the "Last 7d" item carries the mark.
    QAction* range = findAction(*menu, "Ranking range: Last 7d");
    ASSERT_TRUE(range && range->menu());
    for (QAction* item : range->menu()->actions())
        EXPECT_EQ(item->isChecked(), item->text() == "Last 7d") << item->text().toStdString();

    // Choosing "Refresh Data" asks the server for everything at once.
    QAction* refresh = findAction(*menu, "Refresh Data");
    ASSERT_TRUE(refresh);
    refresh->trigger();
    EXPECT_TRUE(test::waitFor([&] { return !server.seenFor("/api/data").isEmpty() && !server.seenFor("/api/live").isEmpty(); }));

    // HUD and updater commands are handed on.
    QSignalSpy hudCommands(&shell, &Shell::hudCommand);
    findAction(*menu, "Collapse HUD (number only)")->trigger();
    ASSERT_EQ(hudCommands.size(), 1);
    EXPECT_EQ(hudCommands[0][0].value<MenuAction>(), MenuAction::ToggleCompact);
}

TEST(Shell, DashboardWindowIsCreatedOnceAndKeepsItsPage)
{
    test::CoreFixture fx;
    fx.prefs->setText(Pref::Lang, "en");
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core);
    EXPECT_FALSE(shell.dashboard());
    shell.showAbout();
    DashboardWindow* window = shell.dashboard();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->requestedUrl(), QUrl("http://127.0.0.1:8737/about"));
    EXPECT_EQ(window->windowTitle(), "Veloxa");
    EXPECT_EQ(window->size(), QSize(1280, 860));
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(window->menuBar());
    QList<QAction*> menus = window->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), "Veloxa");
    EXPECT_EQ(menus[1]->text(), "Edit");

    // Closing only hides it; showing it again brings back the same window on its page.
    window->close();
    EXPECT_FALSE(window->isVisible());
    shell.showDashboard("/");
    EXPECT_EQ(shell.dashboard(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->requestedUrl(), QUrl("http://127.0.0.1:8737/about"));

    // The about item switches the existing window.
    shell.handleAction(MenuAction::OpenDashboard, 0);
    EXPECT_EQ(window->requestedUrl(), QUrl("http://127.0.0.1:8737/about"));
    shell.handleAction(MenuAction::About, 0);
    EXPECT_EQ(window->requestedUrl(), QUrl("http://127.0.0.1:8737/about"));
}

TEST(Shell, FirstDashboardOpensOnTheDashboardPage)
{
    test::CoreFixture fx;
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:1"));
    Shell shell(core);
    shell.handleAction(MenuAction::OpenDashboard, 0);
    ASSERT_TRUE(shell.dashboard());
    EXPECT_EQ(shell.dashboard()->requestedUrl(), QUrl("http://127.0.0.1:8737/"));
    // The main menu in the language in force (the system's here).
    EXPECT_EQ(shell.dashboard()->menuBar()->actions()[1]->text(), "Edit");
}

// The dashboard window's own menu bar follows a change of language and of theme at once, as the pages do.
TEST(Shell, TheMenuBarFollowsTheLanguageAndTheTheme)
{
    test::CoreFixture fx;
    fx.prefs->setText(Pref::Lang, "en");
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core, Shell::TrayUse::Never);
    shell.showDashboard("/");
    QMenuBar* bar = shell.dashboard()->menuBar();
    auto menuTitles = [&] {
        QStringList list;
        for (QAction* action : bar->actions())
            list.append(action->text());
        list.append(actionTitles(*bar->actions()[0]->menu()));
        return list;
    };
    auto lightness = [](const QWidget& widget) { return widget.palette().color(QPalette::Window).lightness(); };
    EXPECT_EQ(menuTitles(), QStringList({"Veloxa", "Edit", "About Veloxa", "---", "Hide Veloxa", "Hide Others", "Show All", "---", "Quit Veloxa"}));
    EXPECT_GE(lightness(*bar), 128);

    core.syncSharedPrefs(QJsonObject {{"lang", "zh"}, {"theme", "dark"}});
    EXPECT_EQ(menuTitles(), QStringList({"Veloxa", "编辑", "关于 Veloxa", "---", "隐藏 Veloxa", "隐藏其他", "全部显示", "---", "退出 Veloxa"}));
    EXPECT_LT(lightness(*bar), 128);
    for (QAction* action : bar->actions()) {
        ASSERT_TRUE(action->menu());
        EXPECT_LT(lightness(*action->menu()), 128) << action->text().toStdString();
        EXPECT_GE(contrastRatio(action->menu()->palette().color(QPalette::WindowText),
                                action->menu()->palette().color(QPalette::Window)), 4.5);
    }
    // The new items carry their commands.
    QAction* about = bar->actions()[0]->menu()->actions()[0];
    about->trigger();
    EXPECT_EQ(shell.dashboard()->requestedUrl(), QUrl("http://127.0.0.1:8737/about"));

    core.syncSharedPrefs(QJsonObject {{"lang", "en"}, {"theme", "auto"}});
    EXPECT_EQ(menuTitles().mid(0, 3), QStringList({"Veloxa", "Edit", "About Veloxa"}));
    EXPECT_GE(lightness(*bar), 128);
    EXPECT_GE(lightness(*bar->actions()[1]->menu()), 128);
}

// The strongest contrast of any pixel of `rect` in `image` against the most common one there (the
// background): what the colour of the text drawn there reaches.
double strongestContrast(const QImage& image, const QRect& rect)
{
    QHash<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    double strongest = 1;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        strongest = std::max(strongest, contrastRatio(QColor(it.key()), QColor(background)));
    return strongest;
}

// The figures of the status menu are lines without a command: disabled, so a click does nothing, and drawn at
// a contrast of 4.5:1 or better, as the commands are, in a light and a dark palette.
TEST(Shell, TheStatusMenusFiguresAreLegibleAndDoNothing)
{
    test::FakeHttpServer server;
    server.answer("/api/data", R"({"agents": ["WorkBuddy", "Codex"], "records": [{"a": 1, "t": 1, "i": 3, "o": 0, "c": 0}]})");
    test::CoreFixture fx;
    fx.prefs->setText(Pref::Lang, "en");
    AppCore& core = fx.makeCore(server.base());
    Shell shell(core, Shell::TrayUse::Never);
    core.refreshNow();
    ASSERT_TRUE(test::waitFor([&] { return core.backend().hasRecords(); }));
    QPalette system = QApplication::palette();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QApplication::setPalette(shadePalette(dark));
        std::unique_ptr<QMenu> menu = shell.newStatusMenu();
        QAction* figure = findAction(*menu, "Codex·total: 1 calls · in 3 · out 0 · hit 0.0%");
        QAction* command = findAction(*menu, "Refresh Data");
        ASSERT_TRUE(figure && command);
        EXPECT_FALSE(figure->isEnabled());
        menu->ensurePolished();
        menu->adjustSize();
        QImage image = menu->grab().toImage();
        ASSERT_EQ(image.size(), menu->size());
        EXPECT_GE(strongestContrast(image, menu->actionGeometry(figure)), 4.5);
        EXPECT_GE(strongestContrast(image, menu->actionGeometry(command)), 4.5);
    }
    QApplication::setPalette(system);
}

TEST(Shell, TheStatusTitleIsTheTooltip)
{
    test::CoreFixture fx;
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:1"));
    Shell shell(core);
    EXPECT_EQ(shell.statusToolTip(), "Veloxa");
    core.setStatusTitle(" no server");
    EXPECT_EQ(shell.statusToolTip(), "Veloxa no server");
}

TEST(Shell, AnOpenTrayMenuIsNeverReplacedUnderTheUser)
{
    test::FakeHttpServer server;
    server.answer("/api/data", R"({"agents": ["WorkBuddy", "Codex"], "records": [{"a": 1, "t": 1, "i": 3, "o": 0, "c": 0}]})");
    test::CoreFixture fx;
    fx.prefs->setText(Pref::Lang, "en");
    AppCore& core = fx.makeCore(server.base());
    Shell shell(core, Shell::TrayUse::Always);
    shell.start();
    ASSERT_TRUE(test::waitFor([&] { return server.seenFor("/api/data").size() == 1; }));
    QPointer<QMenu> open = shell.trayMenu();
    ASSERT_TRUE(open);
    open->popup(QPoint(10, 10));
    ASSERT_TRUE(open->isVisible());
    EXPECT_TRUE(core.menuOpen());

    // A change and the minute's records refresh fall due while the user reads the menu: both wait.
    core.rebuildStatusMenu();
    fx.time.advance(std::chrono::seconds(61));
    test::settle();
    EXPECT_EQ(shell.trayMenu(), open.data());
    EXPECT_TRUE(open->isVisible());
    EXPECT_EQ(server.seenFor("/api/data").size(), 1);

    // Closed, it is rebuilt once and the refresh runs.
    open->hide();
    EXPECT_FALSE(core.menuOpen());
    EXPECT_TRUE(test::waitFor([&] { return open.isNull(); }));
    EXPECT_TRUE(shell.trayMenu());
    EXPECT_TRUE(test::waitFor([&] { return server.seenFor("/api/data").size() == 2; }));

    // With the menu closed a rebuild happens at once.
    QPointer<QMenu> closed = shell.trayMenu();
    core.rebuildStatusMenu();
    EXPECT_NE(shell.trayMenu(), closed.data());
}

TEST(Shell, AContextMenuHoldsTheRefreshUntilItGoes)
{
    test::CoreFixture fx;
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core, Shell::TrayUse::Never);
    {
        std::unique_ptr<QMenu> menu = shell.newStatusMenu();
        menu->popup(QPoint(10, 10));
        EXPECT_TRUE(core.menuOpen());
    }
    // Destroyed while open, it still counts as closed.
    EXPECT_FALSE(core.menuOpen());
}

TEST(Shell, WithoutATrayTheHudCannotBeHidden)
{
    test::CoreFixture fx;
    fx.prefs->setText(Pref::Lang, "en");
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core, Shell::TrayUse::Never);
    shell.start();
    EXPECT_FALSE(shell.tray());
    std::unique_ptr<QMenu> menu = shell.newStatusMenu();
    QAction* hud = findAction(*menu, "Show Floating HUD");
    ASSERT_TRUE(hud);
    EXPECT_TRUE(hud->isChecked());
    EXPECT_FALSE(hud->isEnabled());
    QSignalSpy hudCommands(&shell, &Shell::hudCommand);
    shell.handleAction(MenuAction::ToggleHud, 0);
    EXPECT_EQ(hudCommands.size(), 0);
    // A hidden HUD (a flag from before) can always be shown again.
    core.setHudFlags({false, false, false, false});
    shell.handleAction(MenuAction::ToggleHud, 0);
    EXPECT_EQ(hudCommands.size(), 1);

    // With a tray the same item hides the HUD.
    test::CoreFixture withTray;
    withTray.prefs->setText(Pref::Lang, "en");
    AppCore& other = withTray.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell trayShell(other, Shell::TrayUse::Always);
    trayShell.start();
    std::unique_ptr<QMenu> trayMenu = trayShell.newStatusMenu();
    EXPECT_TRUE(findAction(*trayMenu, "Show Floating HUD")->isEnabled());
}

} // namespace
} // namespace veloxa::app
