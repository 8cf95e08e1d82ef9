// The maker's service seen from the app: its base address, the app's version, the anonymous id, and the
// usage ping sent a few seconds after launch and every six hours while the user leaves it on. With no valid
// address nothing is sent.

#include "core/telemetry.hpp"

#include "core/service.hpp"

#include <QNetworkReply>

#include <cmath>

namespace veloxa::app {

Telemetry::Telemetry(Environment environment, QObject* parent)
    : QObject(parent)
    , env_(std::move(environment))
{
}

QString Telemetry::telURL() const
{
    auto stored = env_.prefs.storedText(Pref::TelemetryUrl);
    if (stored && !stored->isEmpty())
        return *stored;
    return env_.serviceBase;
}

QString Telemetry::appVersion() const
{
    return env_.appVersion.isEmpty() ? QStringLiteral("dev") : env_.appVersion;
}

QString Telemetry::lbUid()
{
    // Any stored text is the id, even an empty one.
    if (auto stored = env_.prefs.storedText(Pref::Uid))
        return *stored;
    QString id = newAnonymousId();
    env_.prefs.setText(Pref::Uid, id);
    return id;
}

bool Telemetry::telEnabled() const
{
    return env_.prefs.flag(Pref::TelemetryOn);
}

void Telemetry::pingTelemetry()
{
    using namespace std::chrono_literals;
    if (!telEnabled())
        return;
    auto url = serviceUrl(telURL() + QStringLiteral("/api/ping"));
    if (!url)
        return;
    double now = env_.clock.monotonicSeconds();
    if (!launchedAt_)
        launchedAt_ = now;
    PingFacts facts;
    facts.uid = lbUid();
    facts.version = appVersion();
    facts.os = QStringLiteral("Linux");
    facts.osVersion = env_.osVersion;
    facts.arch = env_.arch;
    facts.lang = languageCode(env_.language());
    facts.theme = env_.prefs.text(Pref::Theme);
    facts.uptimeSeconds = static_cast<qint64>(std::floor(std::max(0.0, now - *launchedAt_)));
    // The reply, its status and any error are ignored; there is no retry.
    QNetworkReply* reply = postJson(env_.network, *url, pingBody(facts), 5s);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void Telemetry::toggleTelemetry()
{
    env_.prefs.setFlag(Pref::TelemetryOn, !telEnabled());
    Q_EMIT enabledChanged();
    if (telEnabled())
        pingTelemetry();
}

} // namespace veloxa::app
