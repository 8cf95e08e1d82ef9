// Runs on a real X server (the test starts under xvfb-run): the HUD's panel is sticky on every desktop.

#include "ui/all_workspaces.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libxcb\nleak:libX11\nleak:libQt6XcbQpa\nleak:libQt6Gui\nleak:libdbus\n";
}

namespace veloxa::app {
namespace {

TEST(AllWorkspaces, ThePanelJoinsEveryDesktopBeforeAndAfterItShows)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "no X server";
    QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel.resize(100, 50);
    showOnAllWorkspaces(panel);
    EXPECT_TRUE(isOnAllWorkspaces(panel));
    panel.show();
    showOnAllWorkspaces(panel);
    QApplication::processEvents();
    EXPECT_TRUE(isOnAllWorkspaces(panel));
    // Shown again, the state is there once.
    panel.hide();
    panel.show();
    showOnAllWorkspaces(panel);
    EXPECT_TRUE(isOnAllWorkspaces(panel));
}

} // namespace
} // namespace veloxa::app

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
