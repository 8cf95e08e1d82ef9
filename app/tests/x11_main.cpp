// Entry of the tests on a real X server (they start under xvfb-run): a QApplication on that server, or an
// offscreen one when there is none (the tests then skip).

#include <gtest/gtest.h>

#include <QApplication>

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libxcb\nleak:libX11\nleak:libQt6XcbQpa\nleak:libQt6Gui\nleak:libdbus\n"
           "leak:libQt6WebEngineCore.so\nleak:libudev.so\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else
        qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
