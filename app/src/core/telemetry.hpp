#pragma once

#include "core/clock.hpp"
#include "core/preferences.hpp"
#include "core/service.hpp"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <optional>

namespace veloxa::app {

// The maker's service as the app knows it (its base address, the app's version, the anonymous id) and the
// usage ping. The leaderboard and the updater read the address and the id from here.
class Telemetry : public QObject {
    Q_OBJECT

public:
    struct Environment : ServiceClientEnvironment {
        QString serviceBase;              // the built-in address of the maker's service
        QString appVersion;               // empty: "dev"
        QString osVersion;
        QString arch;
    };

    explicit Telemetry(Environment environment, QObject* parent = nullptr);

    QString telURL() const;               // the service's base address: the stored override, else the built-in one
    QString appVersion() const;           // the version the app reports
    QString lbUid();                      // the anonymous id, made and stored on first use
    bool telEnabled() const;              // whether the user leaves the usage ping on
    // Sends one usage ping if it is on and the address is valid; the reply is not read.
    void pingTelemetry();
    // Turns the ping on or off; turning it on pings at once.
    void toggleTelemetry();

Q_SIGNALS:
    // The ping was turned on or off: the status menu shows something else.
    void enabledChanged();

private:
    Environment env_;
    std::optional<double> launchedAt_;    // monotonic seconds at the first ping: uptime counts from there
};

} // namespace veloxa::app
