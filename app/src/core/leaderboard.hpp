#pragma once

#include "core/clock.hpp"
#include "core/preferences.hpp"
#include "core/service.hpp"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <functional>

namespace veloxa::app {

class BackendLink;
class Telemetry;

// The anonymous global leaderboard: whether the user takes part, the range, the display name, and the
// exchange that submits today's totals and reads the user's place back as the HUD's rank line.
class Leaderboard : public QObject {
    Q_OBJECT

public:
    struct Environment : ServiceClientEnvironment {
        Telemetry& service;                            // the service's address and the anonymous id
        BackendLink& backend;                          // today's totals and the agents' names
        std::function<bool()> hudCompact;              // number-only mode hides the rank line
    };

    explicit Leaderboard(Environment environment, QObject* parent = nullptr);

    bool lbEnabled() const;               // whether the user takes part
    QString lbURL() const;                // the leaderboard's base address: the stored override, else the service's
    int rangeDays() const;                // the ranking range in days (1, 7, 30, or 0 for all time)
    QString lbRangeLabel() const;         // the range as the menu and the rank line name it
    QString lbName();                     // the display name: the stored one, else one made from the id
    // One exchange: submit today's totals, then look up the place. Not taking part clears the line instead.
    void lbTick();
    void toggleLB();
    void setLbDays(int days);
    const QString& rankText() const { return rankText_; }
    bool rankVisible() const { return rankVisible_; }

Q_SIGNALS:
    // Taking part or the range changed: the status menu shows something else.
    void settingsChanged();
    // The leaderboard line's text and whether it is shown.
    void rankLineChanged(const QString& text, bool visible);

private:
    void setRankLine(const QString& text, bool visible);

    Environment env_;
    QString rankText_;
    bool rankVisible_ = false;
};

} // namespace veloxa::app
