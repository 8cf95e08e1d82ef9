/*
 * Tests that only one SingleInstance stays at a given path in a temporary folder: handOffToRunning
 * returns false for the instance that keeps running and true for a later one, and the staying
 * instance emits activationRequested when a later start hands off.
 */
#include "core/single_instance.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace veloxa::app {
namespace {

TEST(SingleInstance, ASecondStartShowsTheFirstAndLeaves)
{
    QTemporaryDir dir;
    QString path = dir.filePath("veloxa-app");
    SingleInstance first(path);
    ASSERT_FALSE(first.handOffToRunning());
    QSignalSpy shown(&first, &SingleInstance::activationRequested);

    SingleInstance second(path);
    EXPECT_TRUE(second.handOffToRunning());
    EXPECT_TRUE(test::waitFor([&] { return shown.size() == 1; }));
}

TEST(SingleInstance, ASocketLeftByAGoneInstanceIsTakenOver)
{
    QTemporaryDir dir;
    QString path = dir.filePath("veloxa-app");
    {
        // An ordinary file at the path plays a socket that no process listens on, and the new
        // instance must still claim the path.
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance instance(path);
    EXPECT_FALSE(instance.handOffToRunning());
    SingleInstance later(path);
    EXPECT_TRUE(later.handOffToRunning());
}

} // namespace
} // namespace veloxa::app
