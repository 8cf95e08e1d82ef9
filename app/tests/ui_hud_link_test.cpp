/*
 * Tests how HudLink joins a Hud to the AppCore and the Shell: where the HUD position is saved, how
 * menu commands and live answers reach the HUD, how icon clicks and Hide behave with and without a
 * tray, and how the updater drives the badges and the status image dot. Each test builds its core
 * through CoreFixture, with the server API on a port nobody listens on. No live data arrives
 * unless a test emits liveAnswer itself. The fixture pins the screen list to one display and sets
 * the language to English before each test, and clears the screen source afterwards.
 */
#include "ui/hud_link.hpp"

#include "core/updater.hpp"
#include "test_support.hpp"
#include "ui/drag_through_view.hpp"
#include "ui/screen_geometry.hpp"
#include "ui/shell.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QJsonDocument>
#include <QToolButton>

namespace veloxa::app {
namespace {

// Whether the status image carries the orange update dot in its bottom right corner.
bool hasUpdateDot(const QIcon& icon)
{
    // Only the first available size is examined; an icon with no sizes counts as having no dot.
    QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty())
        return false;
    QImage image = icon.pixmap(sizes.first()).toImage();
    // Scans the bottom half and right quarter only; for a 16 x 16 image that is x from 12 to 15
    // and y from 8 to 15.
    for (int y = image.height() / 2; y < image.height(); ++y)
        for (int x = image.width() * 3 / 4; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            // One opaque pixel with strong red, middling green and little blue is enough to count
            // as the dot.
            if (c.alpha() > 200 && c.red() > 200 && c.green() > 100 && c.green() < 190 && c.blue() < 80)
                return true;
        }
    return false;
}

// Malformed text or a top level that is not an object gives an empty object, as
// QJsonDocument::object() does.
QJsonObject live(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

class HudLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ScreenGeometry::setSource([] {
            // One display: a 1512 x 982 rect and a 1512 x 957 rect starting at y 25;
            // ScreenGeometry reads this list instead of the machine's screens.
            return std::vector<ScreenGeometry::QtScreen> {{QRect(0, 0, 1512, 982), QRect(0, 25, 1512, 957)}};
        });
        // Fixes the language so the English label texts asserted below do not depend on the
        // system.
        fx.prefs->setText(Pref::Lang, "en");
    }
    // Clears the fake screen source so it does not carry over into other tests.
    void TearDown() override { ScreenGeometry::setSource({}); }

    test::CoreFixture fx;
};

TEST_F(HudLinkTest, SavedPositionLivesInTheHudKeys)
{
    // A value that is not a number reads as 0 once both keys hold something.
    fx.prefs->setText(Pref::HudX, "left");
    fx.prefs->setNumber(Pref::HudY, 300.5);
    // The preferences are written before makeCore, so the core and the HUD read them at
    // construction.
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core);
    // FakeTime is passed as both clock and scheduler, so timed HUD work runs only when
    // fx.time.advance is called.
    HudLink link(core, shell, fx.time, fx.time);
    Hud& hud = link.hud();
    ASSERT_EQ(hud.savedHUDPosition(), (hud::Point {0, 300.5}));
    hud.showHUD();
    // A saved position counts as a user move, and that flag is passed on to the core's HUD flags.
    EXPECT_TRUE(hud.userMoved());
    EXPECT_TRUE(core.hudFlags().userMoved);
    EXPECT_EQ(hud.panelFrame().x, 0);

    // A drag writes both keys as numbers; a reset removes them.
    hud.contentView()->beginPress({100, 600}, nullptr);
    // Press, move and settle make one drag of 200 right and 100 up; settle ends it and triggers
    // the save.
    hud.contentView()->movePress({300, 500});
    hud.contentView()->settle();
    ASSERT_TRUE(fx.prefs->stored(Pref::HudX).has_value());
    // The stored value is now a JSON double, replacing the text "left" written at the start.
    EXPECT_TRUE(fx.prefs->stored(Pref::HudX)->isDouble());
    EXPECT_EQ(fx.prefs->stored(Pref::HudX)->toDouble(), hud.panelFrame().x);
    EXPECT_EQ(fx.prefs->stored(Pref::HudY)->toDouble(), hud.panelFrame().y);
    hud.resetHUDPosition();
    EXPECT_FALSE(fx.prefs->stored(Pref::HudX).has_value());
    EXPECT_FALSE(fx.prefs->stored(Pref::HudY).has_value());
    EXPECT_FALSE(core.hudFlags().userMoved);
}

TEST_F(HudLinkTest, MenuCommandsAndLiveAnswersReachTheHud)
{
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core);
    HudLink link(core, shell, fx.time, fx.time);
    Hud& hud = link.hud();
    // Shows the HUD through the shell's signal, which HudLink forwards.
    Q_EMIT shell.showHudRequested();
    ASSERT_NE(hud.panel(), nullptr);

    Q_EMIT shell.hudCommand(MenuAction::ToggleDock);
    EXPECT_TRUE(hud.docked());
    EXPECT_TRUE(core.hudFlags().docked);
    // Docking starts a resize; half a second of fake time runs the scheduled job that ends it.
    fx.time.advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(hud.resizing());
    Q_EMIT shell.hudCommand(MenuAction::ToggleDock);
    EXPECT_FALSE(hud.docked());
    Q_EMIT shell.hudCommand(MenuAction::ToggleCompact);
    EXPECT_TRUE(core.hudFlags().compact);
    // ToggleHud hides the panel and records visible as false in the core's flags.
    Q_EMIT shell.hudCommand(MenuAction::ToggleHud);
    EXPECT_FALSE(core.hudFlags().visible);
    EXPECT_FALSE(hud.panel()->isVisible());

    // No burn and last activity 7200 s ago reads as idle for the day.
    Q_EMIT core.backend().liveAnswer(QJsonDocument::fromJson(R"({"burn60":0,"last_ago_s":7200})").object());
    EXPECT_EQ(hud.statusLabel()->text(), QStringLiteral("Idle · no activity today"));
    Q_EMIT core.displayTick();
    // With no today total the unit stays plain "tokens" after a display tick.
    EXPECT_EQ(hud.unitLabel()->text(), QStringLiteral("tokens"));
}

TEST_F(HudLinkTest, AClickOnTheIconOpensTheDashboardWhenNothingWasVisible)
{
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    // reopen() below stands for a click on the tray icon.
    Shell shell(core, Shell::TrayUse::Always);
    HudLink link(core, shell, fx.time, fx.time);
    Hud& hud = link.hud();
    Q_EMIT shell.showHudRequested();
    Q_EMIT shell.hudCommand(MenuAction::ToggleHud);
    ASSERT_FALSE(hud.panel()->isVisible());

    // Nothing was visible: the HUD comes back and the dashboard opens.
    shell.reopen();
    EXPECT_TRUE(hud.panel()->isVisible());
    ASSERT_TRUE(shell.dashboard());
    EXPECT_TRUE(shell.dashboard()->isVisible());

    // The HUD was visible: only it is shown.
    shell.dashboard()->close();
    shell.reopen();
    EXPECT_FALSE(shell.dashboard()->isVisible());
}

TEST_F(HudLinkTest, WithoutATrayHideLeavesTheHud)
{
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core, Shell::TrayUse::Never);
    HudLink link(core, shell, fx.time, fx.time);
    // start() shows the HUD on its own, as the assertion after it checks.
    shell.start();
    ASSERT_TRUE(link.hud().panel() && link.hud().panel()->isVisible());
    shell.showDashboard("/");
    // Without a tray, Hide closes the dashboard but leaves the HUD on screen; ShowAll brings the
    // dashboard back.
    shell.handleAction(MenuAction::Hide, 0);
    EXPECT_FALSE(shell.dashboard()->isVisible());
    EXPECT_TRUE(link.hud().panel()->isVisible());
    shell.handleAction(MenuAction::ShowAll, 0);
    EXPECT_TRUE(shell.dashboard()->isVisible());
}

TEST_F(HudLinkTest, HiddenWithTheAppTheHudComesBackWithOneChoiceOfItsItem)
{
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core, Shell::TrayUse::Always);
    HudLink link(core, shell, fx.time, fx.time);
    shell.start();
    QWidget* panel = link.hud().panel();
    ASSERT_TRUE(panel && panel->isVisible());
    shell.showDashboard("/");
    // With a tray, Hide takes the HUD down with the dashboard, while the HUD item's visible flag
    // stays set.
    shell.handleAction(MenuAction::Hide, 0);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(shell.dashboard()->isVisible());
    // The item still carries its tick; choosing it shows the HUD, which keeps it.
    shell.handleAction(MenuAction::ToggleHud, 0);
    EXPECT_TRUE(panel->isVisible());
    // The single choice showed the HUD instead of flipping the still-set flag to hidden.
    EXPECT_TRUE(core.hudFlags().visible);
    EXPECT_FALSE(shell.dashboard()->isVisible());
    // The next choice hides it as always, and a click on the icon brings back the rest.
    shell.handleAction(MenuAction::ToggleHud, 0);
    EXPECT_FALSE(panel->isVisible());
    // Nothing was visible, so reopen shows both the HUD and the dashboard.
    shell.reopen();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(shell.dashboard()->isVisible());
}

TEST_F(HudLinkTest, UpdaterDrivesTheBadgesAndTheRestingDot)
{
    test::FakeHttpServer service;
    // The version answer carries no checksum, which is why the install is refused further down.
    service.answer("/api/version", R"({"latest":"1.3","file":"/dl/v.zip"})");
    service.answer("/dl/v.zip", "archive");
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()), service.base());
    Shell shell(core);
    HudLink link(core, shell, fx.time, fx.time);
    Updater::Environment env;
    env.updateDir = fx.dir.filePath("cache");
    env.downloadSchemes = {"https", "http"}; // the fake service speaks plain http
    // An empty quit callback keeps the test process running whatever the updater does.
    env.quit = [] {};
    Updater updater(core, std::move(env));
    // Connects the updater's state to the HUD badges and the shell's status image.
    link.followUpdater(updater);
    Hud& hud = link.hud();
    Q_EMIT shell.showHudRequested();
    ASSERT_NE(hud.panel(), nullptr);
    EXPECT_TRUE(hud.updateBadge()->isHidden());
    EXPECT_FALSE(shell.statusImage().isNull());
    EXPECT_FALSE(hasUpdateDot(shell.statusImage()));

    // A newer version shows on the badge at once; the figure standing still keeps its image.
    std::optional<bool> found;
    updater.checkUpdate([&](bool f) { found = f; });
    // The check uses real sockets against the fake service, so the real event loop must spin; fake
    // time does not drive it.
    ASSERT_TRUE(test::waitFor([&] { return found.has_value(); }));
    ASSERT_TRUE(*found);
    EXPECT_FALSE(hud.updateBadge()->isHidden());
    EXPECT_EQ(hud.updateBadge()->toolTip(), "Version 1.3 available · click to update");
    EXPECT_FALSE(hasUpdateDot(shell.statusImage()));

    // Running frames carry no dot; the frame the figure comes to rest on does.
    Q_EMIT core.backend().liveAnswer(live(R"({"burn60":6000,"burn10":12000,"last_ago_s":5,"today":{"t":100000}})"));
    // Ten ticks with burn running keep the figure moving, so each image drawn is a running frame.
    for (int i = 0; i < 10; ++i)
        Q_EMIT core.displayTick();
    EXPECT_FALSE(hasUpdateDot(shell.statusImage()));
    Q_EMIT core.backend().liveAnswer(live(R"({"burn60":0,"burn10":0,"last_ago_s":5,"today":{"t":100000}})"));
    // Zero burn lets the figure stop; this tick draws the resting frame, which now carries the
    // dot.
    Q_EMIT core.displayTick();
    EXPECT_TRUE(hasUpdateDot(shell.statusImage()));

    // A click on the badge starts the download; the badge shows its phase, half transparent.
    hud.updateBadge()->click();
    // The phase text and the fade are read back from the badge right after the click, before any
    // reply arrives.
    EXPECT_TRUE(updater.downloading());
    EXPECT_EQ(hud.updateBadge()->toolTip(), "Preparing…");
    EXPECT_TRUE(hud.updateBadge()->property("vxFaded").toBool());
    // Waits up to 5 s of real time for the download and its check to finish.
    ASSERT_TRUE(test::waitFor([&] { return !updater.downloading(); }));
    // The archive is fetched exactly once.
    EXPECT_EQ(service.seenFor("/dl/v.zip").size(), 1);
    EXPECT_EQ(hud.updateBadge()->toolTip(), "No checksum for this version — not installing");

    // The compact form shows the number row's badge instead.
    hud.toggleCompact();
    // Only one of the two badges is shown at a time, chosen by the form.
    EXPECT_TRUE(hud.updateBadge()->isHidden());
    EXPECT_FALSE(hud.updateBadgeCompact()->isHidden());
}

} // namespace
} // namespace veloxa::app
