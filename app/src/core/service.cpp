// What the app sends to the maker's service and reads back: the addresses, the ping and leaderboard bodies,
// the leaderboard line, and the anonymous id. Pure functions, but for the one JSON post that the usage ping
// and the leaderboard send through.

#include "core/service.hpp"

#include "core/json_number.hpp"
#include "core/number_format.hpp"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>
#include <QVersionNumber>

#ifndef VELOXA_SERVICE_BASE
// The build may define VELOXA_SERVICE_BASE. Otherwise the base is this literal, which
// ServiceConfig::base returns unchanged.
#define VELOXA_SERVICE_BASE ""
#endif

namespace veloxa::app {

QString ServiceConfig::base()
{
    return QStringLiteral(VELOXA_SERVICE_BASE);
}

std::optional<QUrl> serviceUrl(const QString& text)
{
    // Parsing is strict, and a URL without a host is refused. This rejects a bare path such as
    // "/api/ping" that results when the base it was appended to is empty.
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

QNetworkReply* postJson(QNetworkAccessManager& network, const QUrl& url, const QJsonObject& body,
    std::chrono::milliseconds timeout)
{
    // The body is sent as compact JSON. The timeout applies to the transfer and is cast to int
    // milliseconds. The returned reply is not parented or deleted here, so every caller must
    // release it.
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    return network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

QJsonObject pingBody(const PingFacts& facts)
{
    // Each field goes out under its short key. uptime_s is an integer count of seconds.
    return QJsonObject {
        {QStringLiteral("uid"), facts.uid},
        {QStringLiteral("ver"), facts.version},
        {QStringLiteral("os"), facts.os},
        {QStringLiteral("os_ver"), facts.osVersion},
        {QStringLiteral("arch"), facts.arch},
        {QStringLiteral("lang"), facts.lang},
        {QStringLiteral("theme"), facts.theme},
        {QStringLiteral("uptime_s"), facts.uptimeSeconds},
    };
}

QJsonObject leaderboardSubmission(const QString& uid, const QString& name, const QString& day,
    const Aggregate& aggregate, const QStringList& agentNames)
{
    QStringList active;
    // The loop stops at the shorter of the per-agent rows and the names, so rows or names beyond
    // the other's length are ignored. An agent is listed when column 0 of its row is above 0.
    for (std::size_t id = 0; id < aggregate.today.size() && id < static_cast<std::size_t>(agentNames.size()); ++id)
        if (aggregate.today[id][0] > 0)
            active.append(agentNames[static_cast<qsizetype>(id)]);
    const AgentRow& total = aggregate.todayTotal;
    // burn is columns 1 and 2 of today's total combined through satAdd. Those same columns are
    // also sent on their own as "i" and "o".
    return QJsonObject {
        {QStringLiteral("uid"), uid},
        {QStringLiteral("name"), name},
        {QStringLiteral("day"), day},
        {QStringLiteral("burn"), satAdd(total[1], total[2])},
        {QStringLiteral("i"), total[1]},
        {QStringLiteral("o"), total[2]},
        {QStringLiteral("agents"), active.join(QLatin1Char(','))},
    };
}

std::optional<QUrl> leaderboardLookupUrl(const QString& base, const QString& uid, int days)
{
    // The query is built after the path is checked, so an invalid base gives nothing before any
    // encoding happens. For example, uid "a+b" and days 7 give "uid=a%2Bb&days=7".
    auto url = serviceUrl(base + QStringLiteral("/api/lb/me"));
    if (!url)
        return std::nullopt;
    // Every byte of the stored id outside the unreserved set is percent-encoded ("+" and "&" included).
    QByteArray query = "uid=" + QUrl::toPercentEncoding(uid) + "&days=" + QByteArray::number(days);
    url->setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

std::optional<QString> leaderboardLine(const QByteArray& body, const QString& rangeLabel, Language language)
{
    std::optional<QJsonObject> parsed = jsonObjectBody(body);
    if (!parsed)
        return std::nullopt;
    QJsonObject reply = *parsed;
    // burn must be a JSON integer above 0, or the reply yields no line. rank and total fall back
    // to 0 when they are missing, and percentile falls back to 0 unless it is a number.
    auto burn = jsonInteger(reply.value(QLatin1String("burn")));
    if (!burn || *burn <= 0)
        return std::nullopt;
    QString position = QString::number(jsonIntegerOr0(reply.value(QLatin1String("rank"))));
    QString total = QString::number(jsonIntegerOr0(reply.value(QLatin1String("total"))));
    QJsonValue pct = reply.value(QLatin1String("percentile"));
    // The percentile is printed with no decimals. For example, rank 12, total 340, a percentile of
    // 88 and the label "7d" give "🌍 Global #12/340 (7d) · beats 88%" in English.
    QString percentile = printfFixed(pct.isDouble() ? pct.toDouble() : 0.0, 0);
    if (language == Language::English)
        return QStringLiteral("🌍 Global #") + position + QLatin1Char('/') + total + QStringLiteral(" (") + rangeLabel
            + QStringLiteral(") · beats ") + percentile + QLatin1Char('%');
    return QStringLiteral("🌍 全球第 ") + position + QStringLiteral(" / ") + total + QStringLiteral(" 位（") + rangeLabel
        + QStringLiteral("）· 胜过 ") + percentile + QLatin1Char('%');
}

QString defaultLbName(const QString& uid, Language language)
{
    // Working on UCS-4 code points keeps a character outside the BMP from being split. An id of
    // four characters or fewer is used whole. For example, "u-1a2b3c4d" gives "burner-3c4d".
    QList<uint> points = uid.toUcs4();
    if (points.size() > 4)
        points = points.mid(points.size() - 4);
    QString tail = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
    return (language == Language::English ? QStringLiteral("burner-") : QStringLiteral("燃烧者-")) + tail;
}

QString osVersionString(const QString& kernelRelease)
{
    // fromString reads the leading dotted numbers and stops at the first other character. For
    // example, "5.15-rc1" gives "5.15.0", and text with no leading number gives "0.0.0".
    QVersionNumber version = QVersionNumber::fromString(kernelRelease);
    return QStringLiteral("%1.%2.%3").arg(version.majorVersion()).arg(version.minorVersion()).arg(version.microVersion());
}

QString newAnonymousId()
{
    // The braceless UUID text begins with eight hexadecimal digits, which are taken and
    // lower-cased.
    return QStringLiteral("u-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower();
}

} // namespace veloxa::app
