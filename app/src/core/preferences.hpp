#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace veloxa::app {

// Every preference of the app. The key texts and what an absent value reads as live in one table
// (preferences.cpp); nothing else spells a key.
enum class Pref {
    Lang,            // "zh", "en", anything else follows the system
    Theme,           // "light", "dark", anything else follows the system
    TelemetryUrl,    // replacement for the service base address
    Uid,             // anonymous id
    TelemetryOn,     // usage ping on or off
    OptIn,           // taking part in the leaderboard
    LeaderboardUrl,  // leaderboard base address
    LeaderboardDays, // ranking range in days
    Name,            // leaderboard display name
    HudX,            // saved HUD position
    HudY,
};

// The app's preferences: one JSON object in a file of our own, so that every value keeps its JSON type (a
// Boolean stays a Boolean, an integer an integer). Typed reads fall back to the table's default when the
// stored value is absent or of another type. Every change is written to disk at once, atomically.
class Preferences {
public:
    // Reads `filePath` (a missing file is an empty store). A file that cannot be read as a JSON object is
    // kept aside under a new name, never overwritten, and the store starts empty.
    explicit Preferences(QString filePath);

    // ~/.config/Veloxa/preferences.json (XDG_CONFIG_HOME respected).
    static QString defaultPath();

    static QString keyName(Pref key);

    std::optional<QJsonValue> stored(Pref key) const;
    std::optional<QString> storedText(Pref key) const;

    // The stored value when it has the type of the table's default, else that default.
    QString text(Pref key) const;
    bool flag(Pref key) const;
    qint64 integer(Pref key) const;

    void setText(Pref key, const QString& value);
    void setFlag(Pref key, bool value);
    void setInteger(Pref key, qint64 value);
    void setNumber(Pref key, double value);
    void remove(Pref key);

    const QString& filePath() const { return path_; }

private:
    void set(Pref key, const QJsonValue& value);
    void save() const;

    QString path_;
    QJsonObject values_;
};

} // namespace veloxa::app
