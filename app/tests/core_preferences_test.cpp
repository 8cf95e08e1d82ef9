/*
 * Checks Preferences, keyed values kept in one JSON file with typed getters and setters. An object
 * is opened on a path; its getters fall back to per-key defaults when a value is absent or of the
 * wrong type, and its setters write the file. The tests reopen the file with a second object, or
 * read it directly, to see what was kept.
 */
#include "core/preferences.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace veloxa::app {
namespace {

// Creates the parent folder first, so a nested path such as cfg/preferences.json can be written.
// Open and write errors are not checked.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

TEST(Preferences, ValuesKeepTheirTypesAcrossARestart)
{
    QTemporaryDir dir;
    QString path = dir.filePath("cfg/preferences.json");
    {
        // This scope ends the object before the second one reads the same file.
        Preferences prefs(path);
        prefs.setFlag(Pref::TelemetryOn, false);
        prefs.setInteger(Pref::LeaderboardDays, 30);
        // An empty text is stored as a value of its own, unlike an absent key, which storedText
        // reports as no value.
        prefs.setText(Pref::Uid, QString());
        prefs.setNumber(Pref::HudX, 12.5);
    }
    Preferences again(path);
    EXPECT_FALSE(again.flag(Pref::TelemetryOn));
    EXPECT_EQ(again.integer(Pref::LeaderboardDays), 30);
    ASSERT_TRUE(again.storedText(Pref::Uid).has_value());
    EXPECT_EQ(*again.storedText(Pref::Uid), "");
    // HudX is read back through the raw stored value, which keeps the fraction 12.5.
    EXPECT_EQ(again.stored(Pref::HudX)->toDouble(), 12.5);
}

TEST(Preferences, MistypedOrAbsentValuesReadAsTheirDefaults)
{
    QTemporaryDir dir;
    QString path = dir.filePath("preferences.json");
    // "no" as text is not a Boolean; 7.5 is not an integer; a number is not a language.
    writeFile(path, R"({"vx_tel_opt": "no", "vx_opt_in": 1, "vx_lb_days": 7.5, "vx_lang": 3, "vx_other": [1]})");
    // LeaderboardDays still reads 7 from 7.5. Theme and Uid were never written, so they give their
    // default and no value.
    Preferences prefs(path);
    EXPECT_TRUE(prefs.flag(Pref::TelemetryOn));
    EXPECT_FALSE(prefs.flag(Pref::OptIn));
    EXPECT_EQ(prefs.integer(Pref::LeaderboardDays), 7);
    EXPECT_EQ(prefs.text(Pref::Lang), "sys");
    EXPECT_EQ(prefs.text(Pref::Theme), "auto");
    EXPECT_FALSE(prefs.storedText(Pref::Uid).has_value());

    // Keys this build does not know survive a write.
    prefs.setText(Pref::Theme, "dark");
    // The file is read right after the setter, so that write already happened and kept the unknown
    // array key.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject saved = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_TRUE(saved.contains("vx_other"));
    EXPECT_EQ(saved.value("vx_theme").toString(), "dark");
}

TEST(Preferences, AnUnreadableFileIsKeptAsideNotOverwritten)
{
    QTemporaryDir dir;
    QString path = dir.filePath("preferences.json");
    writeFile(path, "{ broken");
    // The file cannot be parsed, so reads give defaults.
    Preferences prefs(path);
    EXPECT_EQ(prefs.text(Pref::Lang), "sys");
    // The first write moves the broken file to a name with a .bad- suffix before saving. Exactly
    // one such copy holds the original bytes.
    prefs.setText(Pref::Lang, "en");
    QStringList aside = QDir(dir.path()).entryList({"preferences.json.bad-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "{ broken");
}

} // namespace
} // namespace veloxa::app
