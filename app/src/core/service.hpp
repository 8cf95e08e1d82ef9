#pragma once

#include "core/aggregation.hpp"
#include "core/language.hpp"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace veloxa::app {

class Clock;
class Preferences;

// What the app's clients of the maker's service (the usage ping, the leaderboard) work with: the stored
// preferences, the clock, the network access and the language of their texts.
struct ServiceClientEnvironment {
    Preferences& prefs;
    Clock& clock;
    QNetworkAccessManager& network;
    std::function<Language()> language;
};

// The maker's service: its base address is a setting of the build (empty by default, and then every request
// to the service is skipped).
struct ServiceConfig {
    static QString base();
};

// An address to send a request to: a valid http or https URL with a host, else nothing (the request is then
// skipped silently).
std::optional<QUrl> serviceUrl(const QString& text);

// Posts a JSON body to the service, giving up after `timeout`; the caller owns the reply.
QNetworkReply* postJson(QNetworkAccessManager& network, const QUrl& url, const QJsonObject& body,
    std::chrono::milliseconds timeout);

// The usage ping's body.
struct PingFacts {
    QString uid;
    QString version;
    QString os;
    QString osVersion;
    QString arch;
    QString lang;
    QString theme;
    qint64 uptimeSeconds = 0;
};
QJsonObject pingBody(const PingFacts& facts);

// The leaderboard submission's body: today's totals, the agents with calls today (names joined by ","),
// the local day.
QJsonObject leaderboardSubmission(const QString& uid, const QString& name, const QString& day,
    const Aggregate& aggregate, const QStringList& agentNames);

// The lookup address: base + "/api/lb/me" with uid and days in a percent-encoded query.
std::optional<QUrl> leaderboardLookupUrl(const QString& base, const QString& uid, int days);

// The leaderboard line for a lookup reply, or nothing when the reply is not good (no body, not a JSON object,
// no `burn` above 0).
std::optional<QString> leaderboardLine(const QByteArray& body, const QString& rangeLabel, Language language);

// The default display name: "burner-" (Chinese "燃烧者-") and the id's last four characters.
QString defaultLbName(const QString& uid, Language language);

// The running system's version as major.minor.patch ("6.1.0" of the kernel release "6.1.0-18-amd64"); missing
// parts are 0.
QString osVersionString(const QString& kernelRelease);

// A new anonymous id: "u-" and eight lower-case hexadecimal digits of a random UUID.
QString newAnonymousId();

} // namespace veloxa::app
