// Runs on a real X server (the test starts under xvfb-run): what a window manager, a taskbar, a tray and a
// compositor see of the app's windows, read back on an X connection of the test's own.

#include "ui/hud_link.hpp"

#include "test_support.hpp"
#include "ui/app_icon.hpp"
#include "ui/shell.hpp"
#include "x11_support.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

namespace veloxa::app {
namespace {

QAction* findAction(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

class X11Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "no X server";
        fx.prefs->setText(Pref::Lang, "en");
    }

    AppCore& core() { return fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort())); }

    test::CoreFixture fx;
    XClient x;
};

TEST_F(X11Panel, TheHudIsAFramelessToolWindowOnEveryDesktopAndInNoTaskList)
{
    AppCore& app = core();
    Shell shell(app, Shell::TrayUse::Never);
    HudLink link(app, shell, fx.time, fx.time);
    Hud& hud = link.hud();
    // Before it is first shown, after that, and after it was hidden and shown again.
    for (int round = 0; round < 2; ++round) {
        hud.showHUD();
        QWidget* panel = hud.panel();
        auto id = static_cast<xcb_window_t>(panel->winId());
        ASSERT_TRUE(x.pumpUntil([&] { return x.mapped(id) && x.propertyHolds(id, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_PAGER"); }));
        EXPECT_TRUE(x.propertyHolds(id, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY"));
        for (const char* state : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                  "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_TRUE(x.propertyHolds(id, "_NET_WM_STATE", state)) << state << " round " << round;
        std::vector<std::uint32_t> states = x.property(id, "_NET_WM_STATE");
        std::sort(states.begin(), states.end());
        EXPECT_TRUE(std::adjacent_find(states.begin(), states.end()) == states.end()) << "a state written twice";
        EXPECT_EQ(x.property(id, "_NET_WM_DESKTOP"), std::vector<std::uint32_t> {0xFFFFFFFF});
        // No frame (Motif hints: decorations flag set, none asked for) and no input focus (WM_HINTS input 0).
        std::vector<std::uint32_t> motif = x.property(id, "_MOTIF_WM_HINTS");
        ASSERT_GE(motif.size(), 3u);
        EXPECT_TRUE(motif[0] & 2u);
        EXPECT_EQ(motif[2], 0u);
        std::vector<std::uint32_t> wmHints = x.property(id, "WM_HINTS");
        ASSERT_GE(wmHints.size(), 2u);
        EXPECT_TRUE(wmHints[0] & 1u);
        EXPECT_EQ(wmHints[1], 0u);
        hud.toggleHUD();
        EXPECT_TRUE(x.pumpUntil([&] { return !x.mapped(id); }));
        hud.toggleHUD();
    }
}

TEST_F(X11Panel, AWindowManagerCloseHidesTheHudAndTheMenuTickFollows)
{
    AppCore& app = core();
    Shell shell(app, Shell::TrayUse::Never);
    HudLink link(app, shell, fx.time, fx.time);
    app.setTrayAvailable(true);
    Hud& hud = link.hud();
    hud.showHUD();
    auto id = static_cast<xcb_window_t>(hud.panel()->winId());
    ASSERT_TRUE(x.pumpUntil([&] { return x.mapped(id); }));

    // The window manager's close, as every manager sends it.
    x.clientMessage(id, id, "WM_PROTOCOLS", {x.atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME});
    ASSERT_TRUE(x.pumpUntil([&] { return !x.mapped(id); }));
    EXPECT_FALSE(hud.visible());
    EXPECT_FALSE(app.hudFlags().visible);
    std::unique_ptr<QMenu> menu = shell.newStatusMenu();
    QAction* item = findAction(*menu, "Show Floating HUD");
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->isChecked());
    // The first click on the item brings it back; the panel was kept, not destroyed.
    item->trigger();
    EXPECT_TRUE(x.pumpUntil([&] { return x.mapped(id); }));
    EXPECT_EQ(static_cast<xcb_window_t>(hud.panel()->winId()), id);
    EXPECT_TRUE(app.hudFlags().visible);

    // Where the HUD is the only way back to the app, the close is refused.
    app.setTrayAvailable(false);
    x.clientMessage(id, id, "WM_PROTOCOLS", {x.atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME});
    test::settle(300);
    EXPECT_TRUE(x.mapped(id));
    EXPECT_TRUE(hud.visible());
    EXPECT_TRUE(app.hudFlags().visible);

    // The app's own close, the one its quit sends every window, is never refused: refusing it cancels the quit.
    EXPECT_TRUE(hud.panel()->close());
    EXPECT_TRUE(x.pumpUntil([&] { return !x.mapped(id); }));
}

TEST_F(X11Panel, HidingTheAppKeepsTheTrayIconAndItsClickBringsTheAppBack)
{
    FakeTray tray(x);
    AppCore& app = core();
    Shell shell(app, Shell::TrayUse::IfTheDesktopHasOne);
    HudLink link(app, shell, fx.time, fx.time);
    ASSERT_TRUE(x.pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    shell.start();
    ASSERT_TRUE(shell.tray());
    auto handle = [&](xcb_generic_event_t* event) { tray.handle(event); };
    ASSERT_TRUE(x.pumpUntil([&] { return tray.icon != XCB_WINDOW_NONE && x.mapped(tray.icon); }, handle));
    QWidget* panel = link.hud().panel();
    ASSERT_TRUE(panel && panel->isVisible());
    auto hudId = static_cast<xcb_window_t>(panel->winId());

    // Qt docks again once it has read the tray's announcement: the tray serves it all along.
    x.pumpFor(500, handle);
    ASSERT_TRUE(x.mapped(tray.icon));

    shell.handleAction(MenuAction::Hide, 0);
    ASSERT_TRUE(x.pumpUntil([&] { return !x.mapped(hudId); }, handle));
    x.pumpFor(200, handle);
    EXPECT_TRUE(x.mapped(tray.icon)) << "the icon left the tray";
    // What was hidden comes back with one click on the icon; the HUD keeps its hints.
    tray.click();
    ASSERT_TRUE(x.pumpUntil([&] { return x.mapped(hudId); }, handle));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(x.pumpUntil([&] { return x.propertyHolds(hudId, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"); }, handle));
    EXPECT_TRUE(x.mapped(tray.icon));
}

// The desktop's tray starts after the app, as it may at login: the icon appears once the tray is there, the
// menu may then hide the HUD, and a tray that restarts gets the icon again.
TEST_F(X11Panel, ATrayThatStartsLaterGetsTheIconAndGetsItAgainAfterARestart)
{
    constexpr int kTrayStartsAfterMs = 300;
    AppCore& app = core();
    Shell shell(app, Shell::TrayUse::IfTheDesktopHasOne);
    HudLink link(app, shell, fx.time, fx.time);
    // No tray yet (the one an earlier test played is gone once Qt has heard of it).
    ASSERT_TRUE(x.pumpUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
    shell.start();
    EXPECT_FALSE(shell.tray());
    EXPECT_FALSE(app.trayAvailable());
    x.pumpFor(kTrayStartsAfterMs, {});
    EXPECT_FALSE(shell.tray());

    auto tray = std::make_unique<FakeTray>(x);
    auto handle = [&](xcb_generic_event_t* event) { tray->handle(event); };
    ASSERT_TRUE(x.pumpUntil([&] { return tray->icon != XCB_WINDOW_NONE && x.mapped(tray->icon); }, handle));
    ASSERT_TRUE(shell.tray());
    EXPECT_TRUE(app.trayAvailable());
    ASSERT_TRUE(shell.trayMenu());
    QAction* hudItem = findAction(*shell.trayMenu(), "Show Floating HUD");
    ASSERT_TRUE(hudItem);
    EXPECT_TRUE(hudItem->isEnabled());

    // The tray's program ends and starts again.
    tray.reset();
    x.pumpFor(200, {});
    tray = std::make_unique<FakeTray>(x);
    EXPECT_TRUE(x.pumpUntil([&] { return tray->icon != XCB_WINDOW_NONE && x.mapped(tray->icon); }, handle));
}

// The dashboard window, and so its taskbar entry, carries the app's icon: the taskbar reads it from
// _NET_WM_ICON (width, height, then that many ARGB pixels, for each size given).
TEST_F(X11Panel, TheDashboardWindowCarriesTheAppsIcon)
{
    AppCore& app = core();
    Shell shell(app, Shell::TrayUse::Never);
    shell.showDashboard(QStringLiteral("/"));
    auto id = static_cast<xcb_window_t>(shell.dashboard()->winId());
    ASSERT_TRUE(x.pumpUntil([&] { return !x.property(id, "_NET_WM_ICON", 2).empty(); }));
    std::vector<std::uint32_t> icon = x.property(id, "_NET_WM_ICON", 1u << 20);
    // The largest of the sizes, drawn from the same picture here, pixel for pixel at a few points.
    std::uint32_t side = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 <= icon.size();) {
        std::uint32_t w = icon[i];
        std::uint32_t h = icon[i + 1];
        ASSERT_EQ(w, h);
        if (w > side) {
            side = w;
            at = i + 2;
        }
        i += 2 + std::size_t {w} * h;
    }
    ASSERT_GE(side, 16u);
    QImage expected = appIcon().pixmap(QSize(static_cast<int>(side), static_cast<int>(side))).toImage()
                          .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(expected.width(), static_cast<int>(side));
    int pixels = 0;
    for (int y = 0; y < expected.height(); y += std::max(1, expected.height() / 8)) {
        for (int px = 0; px < expected.width(); px += std::max(1, expected.width() / 8)) {
            std::uint32_t shown = icon[at + static_cast<std::size_t>(y) * side + static_cast<std::size_t>(px)];
            EXPECT_EQ(shown, static_cast<std::uint32_t>(expected.pixel(px, y))) << px << "," << y;
            pixels += qAlpha(expected.pixel(px, y)) > 0 ? 1 : 0;
        }
    }
    EXPECT_GT(pixels, 10) << "the picture drew nothing";
}

// The colour the X server shows at a point of the screen (what a user sees there without a compositor).
std::uint32_t screenPixel(XClient& x, int px, int py)
{
    XReply<xcb_get_image_reply_t> image(
        xcb_get_image_reply(x.connection(), xcb_get_image(x.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(),
                                                           static_cast<std::int16_t>(px), static_cast<std::int16_t>(py), 1, 1, ~0u), nullptr),
        &std::free);
    if (!image || xcb_get_image_data_length(image.get()) < 4)
        return 0xDEADBEEF;
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
    return pixel & 0xFFFFFF;
}

int windowDepth(XClient& x, xcb_window_t window)
{
    XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x.connection(), xcb_get_geometry(x.connection(), window), nullptr), &std::free);
    return geometry ? geometry->depth : 0;
}

TEST_F(X11Panel, WithoutACompositorThePanelIsAnOpaqueRoundedShapeAndFollowsOneThatStartsLater)
{
    // A desktop of one known colour, so that what shows through the panel's corners can be told.
    constexpr std::uint32_t kDesktop = 0x336699;
    xcb_change_window_attributes(x.connection(), x.root(), XCB_CW_BACK_PIXEL, &kDesktop);
    xcb_clear_area(x.connection(), 0, x.root(), 0, 0, 0, 0);
    xcb_flush(x.connection());

    AppCore& app = core();
    Shell shell(app, Shell::TrayUse::Never);
    HudLink link(app, shell, fx.time, fx.time);
    Hud& hud = link.hud();
    hud.showHUD();
    QWidget* panel = hud.panel();
    ASSERT_TRUE(x.pumpUntil([&] { return x.mapped(static_cast<xcb_window_t>(panel->winId())); }));
    x.pumpFor(300, {});
    auto corner = [&] { return panel->mapToGlobal(QPoint(1, 1)); };
    auto inside = [&] { return panel->mapToGlobal(QPoint(panel->width() / 2, panel->height() - 4)); };
    auto shows = [&](QPoint p) { return screenPixel(x, p.x(), p.y()); };

    // Nothing composites: the corner shows the desktop, the plate is drawn opaque (not black).
    EXPECT_TRUE(hud.opaqueShapes());
    EXPECT_EQ(shows(corner()), kDesktop);
    EXPECT_GT(qGray(static_cast<QRgb>(shows(inside()))), 8) << std::hex << shows(inside());
    EXPECT_NE(shows(inside()), kDesktop);

    // A compositor starts: the mask goes, and the window has the alpha channel to blend with.
    xcb_window_t compositor = x.newWindow(-10, -10, 1, 1);
    std::string selection = "_NET_WM_CM_S" + std::to_string(x.screenNumber());
    xcb_set_selection_owner(x.connection(), compositor, x.atom(selection), XCB_CURRENT_TIME);
    xcb_flush(x.connection());
    ASSERT_TRUE(x.pumpUntil([&] { return !hud.opaqueShapes(); }));
    EXPECT_TRUE(panel->mask().isEmpty());
    ASSERT_TRUE(x.pumpUntil([&] { return x.mapped(static_cast<xcb_window_t>(panel->winId())); }));
    EXPECT_EQ(windowDepth(x, static_cast<xcb_window_t>(panel->winId())), 32);
    EXPECT_TRUE(x.propertyHolds(static_cast<xcb_window_t>(panel->winId()), "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));

    // It stops again: back to the opaque shapes, for the docked bubble too.
    xcb_destroy_window(x.connection(), compositor);
    xcb_flush(x.connection());
    ASSERT_TRUE(x.pumpUntil([&] { return hud.opaqueShapes(); }));
    hud.toggleDock();
    fx.time.advance(std::chrono::milliseconds(500));
    x.pumpFor(300, {});
    ASSERT_EQ(panel->size(), QSize(76, 76));
    EXPECT_EQ(shows(corner()), kDesktop);
    EXPECT_NE(shows(panel->mapToGlobal(QPoint(38, 38))), kDesktop);
    EXPECT_NE(shows(panel->mapToGlobal(QPoint(38, 38))), 0u);
    hud.toggleDock();
    fx.time.advance(std::chrono::milliseconds(500));
    x.pumpFor(300, {});
    EXPECT_EQ(shows(corner()), kDesktop);
    EXPECT_NE(shows(inside()), kDesktop);
}

} // namespace
} // namespace veloxa::app
