#include "ui/hud_link.hpp"

#include "test_support.hpp"
#include "ui/drag_through_view.hpp"
#include "ui/screen_geometry.hpp"
#include "ui/shell.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QJsonDocument>

namespace veloxa::app {
namespace {

class HudLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ScreenGeometry::setSource([] {
            return std::vector<ScreenGeometry::QtScreen> {{QRect(0, 0, 1512, 982), QRect(0, 25, 1512, 957)}};
        });
        fx.prefs->setText(Pref::Lang, "en");
    }
    void TearDown() override { ScreenGeometry::setSource({}); }

    test::CoreFixture fx;
};

TEST_F(HudLinkTest, SavedPositionLivesInTheHudKeys)
{
    // A value that is not a number reads as 0 once both keys hold something.
    fx.prefs->setText(Pref::HudX, "left");
    fx.prefs->setNumber(Pref::HudY, 300.5);
    AppCore& core = fx.makeCore(QStringLiteral("http://127.0.0.1:") + QString::number(test::deadPort()));
    Shell shell(core);
    HudLink link(core, shell, fx.time, fx.time);
    Hud& hud = link.hud();
    ASSERT_EQ(hud.savedHUDPosition(), (hud::Point {0, 300.5}));
    hud.showHUD();
    EXPECT_TRUE(hud.userMoved());
    EXPECT_TRUE(core.hudFlags().userMoved);
    EXPECT_EQ(hud.panelFrame().x, 0);

    // A drag writes both keys as numbers; a reset removes them.
    hud.contentView()->beginPress({100, 600}, nullptr);
    hud.contentView()->movePress({300, 500});
    hud.contentView()->settle();
    ASSERT_TRUE(fx.prefs->stored(Pref::HudX).has_value());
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
    Q_EMIT shell.showHudRequested();
    ASSERT_NE(hud.panel(), nullptr);

    Q_EMIT shell.hudCommand(MenuAction::ToggleDock);
    EXPECT_TRUE(hud.docked());
    EXPECT_TRUE(core.hudFlags().docked);
    fx.time.advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(hud.resizing());
    Q_EMIT shell.hudCommand(MenuAction::ToggleDock);
    EXPECT_FALSE(hud.docked());
    Q_EMIT shell.hudCommand(MenuAction::ToggleCompact);
    EXPECT_TRUE(core.hudFlags().compact);
    Q_EMIT shell.hudCommand(MenuAction::ToggleHud);
    EXPECT_FALSE(core.hudFlags().visible);
    EXPECT_FALSE(hud.panel()->isVisible());

    Q_EMIT core.liveAnswer(QJsonDocument::fromJson(R"({"burn60":0,"last_ago_s":7200})").object());
    EXPECT_EQ(hud.statusLabel()->text(), QStringLiteral("Idle · no activity today"));
    Q_EMIT core.displayTick();
    EXPECT_EQ(hud.unitLabel()->text(), QStringLiteral("tokens"));
}

} // namespace
} // namespace veloxa::app
