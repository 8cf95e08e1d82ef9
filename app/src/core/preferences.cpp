// The app's preferences, kept as one typed JSON object in a file of our own (the platform settings store
// would hand Booleans back as text). Reads come from memory; every change rewrites the file atomically.

#include "core/preferences.hpp"

#include "core/json_number.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstdio>
#include <limits>

namespace veloxa::app {

namespace {

// One row per preference. The default's JSON type also decides which stored type the typed reads
// accept; a Null default reads as empty text, false or 0.
struct PrefInfo {
    Pref key;
    const char* name;
    QJsonValue absent; // what an absent or mistyped value reads as; Null: no default (optional value)
};

// info searches this table in order; a Pref with no row reaches Q_UNREACHABLE, so each new Pref
// needs a row here.
const PrefInfo kPrefs[] = {
    {Pref::Lang, "vx_lang", QJsonValue(QStringLiteral("sys"))},
    {Pref::Theme, "vx_theme", QJsonValue(QStringLiteral("auto"))},
    {Pref::TelemetryUrl, "vx_tel_url", QJsonValue(QString())},
    {Pref::Uid, "vx_uid", QJsonValue(QString())},
    {Pref::TelemetryOn, "vx_tel_opt", QJsonValue(true)},
    {Pref::OptIn, "vx_opt_in", QJsonValue(false)},
    {Pref::LeaderboardUrl, "vx_lb_url", QJsonValue(QString())},
    {Pref::LeaderboardDays, "vx_lb_days", QJsonValue(7)},
    {Pref::Name, "vx_name", QJsonValue(QString())},
    {Pref::HudX, "vx_hud_x", QJsonValue()},
    {Pref::HudY, "vx_hud_y", QJsonValue()},
};

const PrefInfo& info(Pref key)
{
    for (const PrefInfo& entry : kPrefs)
        if (entry.key == key)
            return entry;
    Q_UNREACHABLE();
}

} // namespace

// A missing file leaves the store empty without a message. An unopenable file is logged and left
// in place. A parse failure or a non-object is renamed aside with the current milliseconds in its
// name, so the next save writes a fresh file instead of overwriting it.
Preferences::Preferences(QString filePath)
    : path_(std::move(filePath))
{
    QFile file(path_);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "Veloxa: cannot read preferences %s\n", qPrintable(path_));
        return;
    }
    QJsonParseError error {};
    QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        values_ = doc.object();
        return;
    }
    QString aside = path_ + QStringLiteral(".bad-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    QFile::rename(path_, aside);
    std::fprintf(stderr, "Veloxa: preferences file was not a JSON object, kept as %s\n", qPrintable(aside));
}

QString Preferences::defaultPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return base + QStringLiteral("/Veloxa/preferences.json");
}

QString Preferences::keyName(Pref key)
{
    return QString::fromLatin1(info(key).name);
}

std::optional<QJsonValue> Preferences::stored(Pref key) const
{
    auto it = values_.constFind(keyName(key));
    if (it == values_.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<QString> Preferences::storedText(Pref key) const
{
    auto value = stored(key);
    if (!value || !value->isString())
        return std::nullopt;
    return value->toString();
}

// A stored value that is not a string, such as a number, reads as the default.
QString Preferences::text(Pref key) const
{
    return storedText(key).value_or(info(key).absent.toString());
}

bool Preferences::flag(Pref key) const
{
    auto value = stored(key);
    if (value && value->isBool())
        return value->toBool();
    return info(key).absent.toBool();
}

// A number counts only when jsonInteger's result converts back to exactly the stored double, so a
// fractional value such as 2.5, or a mistyped one, reads as the default.
qint64 Preferences::integer(Pref key) const
{
    auto value = stored(key);
    if (value && value->isDouble()) {
        double d = value->toDouble();
        if (auto exact = jsonInteger(*value); exact && static_cast<double>(*exact) == d)
            return *exact;
    }
    return info(key).absent.toInteger();
}

void Preferences::setText(Pref key, const QString& value) { set(key, QJsonValue(value)); }
void Preferences::setFlag(Pref key, bool value) { set(key, QJsonValue(value)); }
void Preferences::setInteger(Pref key, qint64 value) { set(key, QJsonValue(value)); }
// Stores a double; integer() later accepts it only when it is whole.
void Preferences::setNumber(Pref key, double value) { set(key, QJsonValue(value)); }

// The key is dropped and the file rewritten at once; later reads give the table's default.
void Preferences::remove(Pref key)
{
    values_.remove(keyName(key));
    save();
}

void Preferences::set(Pref key, const QJsonValue& value)
{
    values_.insert(keyName(key), value);
    save();
}

// Creates the folder if needed. QSaveFile writes beside the target and replaces it only on commit,
// so a failed write leaves the old file whole; failures are only logged, and the values in memory
// stay as set.
void Preferences::save() const
{
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "Veloxa: cannot write preferences %s\n", qPrintable(path_));
        return;
    }
    file.write(QJsonDocument(values_).toJson(QJsonDocument::Indented));
    if (!file.commit())
        std::fprintf(stderr, "Veloxa: cannot write preferences %s\n", qPrintable(path_));
}

} // namespace veloxa::app
