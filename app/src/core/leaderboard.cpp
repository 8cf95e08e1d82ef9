// The anonymous global leaderboard: while the user takes part, each exchange submits today's totals and then
// asks for the user's place over the chosen range, shown as one line of the HUD. Exchanges happen only when
// the user joins, changes the range or refreshes.

#include "core/app_core.hpp"

#include "core/service.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace veloxa::app {

namespace {

bool isRangeDays(qint64 days)
{
    return days == 1 || days == 7 || days == 30 || days == 0;
}

} // namespace

bool AppCore::lbEnabled() const
{
    return env_.prefs.flag(Pref::OptIn);
}

QString AppCore::lbURL() const
{
    auto stored = env_.prefs.storedText(Pref::LbUrl);
    if (stored && !stored->isEmpty())
        return *stored;
    return telURL();
}

int AppCore::lbDays() const
{
    qint64 days = env_.prefs.integer(Pref::LbDays);
    return isRangeDays(days) ? static_cast<int>(days) : 7;
}

QString AppCore::lbRangeLabel() const
{
    return app::lbRangeLabel(lbDays(), lang());
}

QString AppCore::lbName()
{
    auto stored = env_.prefs.storedText(Pref::Name);
    if (stored && !stored->isEmpty())
        return *stored;
    return defaultLbName(lbUid(), lang());
}

void AppCore::setRankLine(const QString& text, bool visible)
{
    rankText_ = text;
    rankVisible_ = visible;
    Q_EMIT rankLineChanged(rankText_, rankVisible_);
}

void AppCore::lbTick()
{
    using namespace std::chrono_literals;
    if (!lbEnabled()) {
        setRankLine(QString(), false);
        return;
    }
    const Aggregate& totals = aggregate();
    QJsonObject body = leaderboardSubmission(lbUid(), lbName(), dayKey(static_cast<double>(env_.clock.wallMs())),
        totals, agentNames_);
    auto submitUrl = serviceUrl(lbURL() + QStringLiteral("/api/lb/submit"));
    if (!submitUrl)
        return;
    QNetworkReply* submit = postJson(*submitUrl, body, 60s);
    // Whatever the submission's outcome, the lookup follows; the submission's reply is not read.
    connect(submit, &QNetworkReply::finished, this, [this, submit] {
        submit->deleteLater();
        auto lookupUrl = leaderboardLookupUrl(lbURL(), lbUid(), lbDays());
        if (!lookupUrl)
            return;
        QNetworkReply* lookup = network_.get(QNetworkRequest(*lookupUrl));
        connect(lookup, &QNetworkReply::finished, this, [this, lookup] {
            lookup->deleteLater();
            auto line = leaderboardLine(lookup->readAll(), lbRangeLabel(), lang());
            if (line)
                setRankLine(*line, !hud_.compact);
            else
                setRankLine(QString(), false);
        });
    });
}

void AppCore::toggleLB()
{
    env_.prefs.setFlag(Pref::OptIn, !lbEnabled());
    Q_EMIT statusMenuChanged();
    lbTick();
}

void AppCore::setLbDays(int days)
{
    env_.prefs.setInteger(Pref::LbDays, days);
    Q_EMIT statusMenuChanged();
    lbTick();
}

} // namespace veloxa::app
