#include "core/update_script.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace veloxa::app {
namespace {

// A bundle folder holding an executable Veloxa that, when started, leaves a mark beside the bundle.
void makeBundle(const QString& path, const QByteArray& version)
{
    ASSERT_TRUE(QDir().mkpath(path + "/Resources"));
    test::writeScript(path + "/Veloxa", "#!/bin/sh\necho " + version + " > \"$(dirname \"$0\")/../started\"\n");
    QFile res(path + "/Resources/version");
    ASSERT_TRUE(res.open(QIODevice::WriteOnly));
    res.write(version);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

struct ScriptRun : ::testing::Test {
    QTemporaryDir tmp;
    QString root;   // a folder with blanks, quotes and a dollar sign in its name
    QString old;
    QString fresh;
    QString dir;    // the update folder
    QString bin;    // put first on PATH to break single commands
    QString script;
    QString elevateLog;

    void SetUp() override
    {
        root = tmp.filePath("Jo's \"$HOME\" apps");
        old = root + "/Veloxa.app";
        dir = tmp.filePath("cache dir/Veloxa");
        fresh = dir + "/unpack-1.3/Veloxa.app";
        bin = tmp.filePath("bin");
        elevateLog = tmp.filePath("elevate.log");
        makeBundle(old, "old");
        makeBundle(fresh, "new");
        QDir().mkpath(bin);
        test::writeScript(dir + "/Veloxa-1.3-mac.zip", "zip");
        // Stands in for pkexec: notes that it ran, then runs the command with a clean PATH, as pkexec would.
        test::writeScript(tmp.filePath("elevate"),
            "#!/bin/sh\necho \"$#\" >> \"" + elevateLog.toUtf8() + "\"\nPATH=/usr/bin:/bin exec \"$@\"\n");
        script = tmp.filePath("apply-update.sh");
        setScript(tmp.filePath("elevate"));
    }

    void setScript(const QString& elevate)
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(applyUpdateScript(elevate).toUtf8());
    }

    int run(qint64 pid = 999999999, QString* errors = nullptr)
    {
        QProcess sh;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", bin + ":" + env.value("PATH"));
        sh.setProcessEnvironment(env);
        sh.start("/bin/sh", {script, old, fresh, QString::number(pid), dir});
        EXPECT_TRUE(sh.waitForFinished(30000));
        if (errors)
            *errors = QString::fromUtf8(sh.readAllStandardError());
        return sh.exitCode();
    }

    // Replaces `name` on PATH with a shell body.
    void breakCommand(const char* name, const QByteArray& body)
    {
        test::writeScript(bin + "/" + name, "#!/bin/sh\n" + body);
    }

    QStringList leftovers() const
    {
        return QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

TEST_F(ScriptRun, SwapsStartsTheNewAppAndCleansUp)
{
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(contents(old + "/Resources/version"), "new");
    // The started app writes its mark after the shell has created the file: wait for what it writes.
    ASSERT_TRUE(test::waitFor([&] { return contents(root + "/started") == "new\n"; })) << contents(root + "/started").toStdString();
    EXPECT_EQ(leftovers(), QStringList({"started", "Veloxa.app"}));
    EXPECT_FALSE(QFile::exists(dir + "/Veloxa-1.3-mac.zip"));
    EXPECT_FALSE(QFile::exists(dir + "/unpack-1.3"));
    EXPECT_FALSE(QFile::exists(elevateLog));
}

TEST_F(ScriptRun, WaitsForTheOldProcess)
{
    QProcess sleeper;
    sleeper.start("/bin/sleep", {"1.5"});
    ASSERT_TRUE(sleeper.waitForStarted());
    QProcess sh;
    sh.start("/bin/sh", {script, old, fresh, QString::number(sleeper.processId()), dir});
    ASSERT_TRUE(sh.waitForStarted());
    test::settle(700);
    EXPECT_EQ(contents(old + "/Resources/version"), "old"); // still waiting
    ASSERT_TRUE(sleeper.waitForFinished(5000));
    ASSERT_TRUE(sh.waitForFinished(10000));
    EXPECT_EQ(sh.exitCode(), 0);
    EXPECT_EQ(contents(old + "/Resources/version"), "new");
}

TEST_F(ScriptRun, MissingNewBundleTouchesNothing)
{
    QDir(fresh).removeRecursively();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(contents(old + "/Resources/version"), "old");
    EXPECT_EQ(leftovers(), QStringList({"Veloxa.app"}));
    EXPECT_TRUE(QFile::exists(dir + "/Veloxa-1.3-mac.zip"));
}

TEST_F(ScriptRun, RefusesAFolderThatIsNotTheApp)
{
    QString other = root + "/usr";
    makeBundle(other, "system");
    old = other;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(contents(other + "/Resources/version"), "system");
    EXPECT_FALSE(QFile::exists(elevateLog));
}

TEST_F(ScriptRun, CopyFailingHalfWayKeepsTheOldAppAndTriesOnceWithRights)
{
    // The copy leaves a partial folder behind and fails; the privileged run (clean PATH) then succeeds.
    breakCommand("cp", "mkdir -p \"$3\" && echo partial > \"$3/half\"\nexit 1\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(contents(elevateLog), "8\n"); // /bin/sh -c SWAP sh OLD NEW STAGE BACKUP
    EXPECT_EQ(contents(old + "/Resources/version"), "new");
    ASSERT_TRUE(test::waitFor([&] { return QFile::exists(root + "/started"); }));
    EXPECT_EQ(leftovers(), QStringList({"started", "Veloxa.app"}));
}

TEST_F(ScriptRun, RefusedRightsLeaveTheOldAppInPlace)
{
    breakCommand("cp", "exit 1\n");
    setScript(tmp.filePath("no-such-elevate"));
    QString errors;
    EXPECT_EQ(run(999999999, &errors), 1);
    EXPECT_EQ(contents(old + "/Resources/version"), "old");
    EXPECT_TRUE(QFileInfo(old + "/Veloxa").isExecutable());
    EXPECT_EQ(leftovers(), QStringList({"Veloxa.app"}));
    test::settle(300);
    EXPECT_FALSE(QFile::exists(root + "/started")); // not reopened
}

TEST_F(ScriptRun, FailedSecondRenameRestoresTheOldApp)
{
    // The first mv (old aside) works, the second (new in place) fails.
    QString count = tmp.filePath("mv-count");
    breakCommand("mv", "n=$(cat \"" + count.toUtf8() + "\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"" + count.toUtf8()
            + "\"\n[ $n -eq 2 ] && exit 1\nexec /bin/mv \"$@\"\n");
    setScript(tmp.filePath("no-such-elevate"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(contents(old + "/Resources/version"), "old");
    EXPECT_EQ(leftovers(), QStringList({"Veloxa.app"}));
}

TEST_F(ScriptRun, FailedRestoreIsReported)
{
    // Only the first mv works: the old app is aside and can be put back by nobody.
    QString count = tmp.filePath("mv-count");
    breakCommand("mv", "n=$(cat \"" + count.toUtf8() + "\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"" + count.toUtf8()
            + "\"\n[ $n -ge 2 ] && exit 1\nexec /bin/mv \"$@\"\n");
    QString errors;
    EXPECT_EQ(run(999999999, &errors), 2);
    EXPECT_TRUE(errors.contains("could not restore")) << errors.toStdString();
    EXPECT_TRUE(contents(dir + "/apply-update.log").contains("could not restore"));
    QStringList aside = QDir(root).entryList({"Veloxa.app.old.*"}, QDir::Dirs);
    ASSERT_EQ(aside.size(), 1); // the old version is kept, never deleted
    EXPECT_EQ(contents(root + "/" + aside[0] + "/Resources/version"), "old");
    EXPECT_FALSE(QFile::exists(elevateLog));
}

} // namespace
} // namespace veloxa::app
