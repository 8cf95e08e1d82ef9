// The anonymous global leaderboard: while the user takes part, each exchange submits today's totals and then
// asks for the user's place over the chosen range, shown as one line of the HUD. Exchanges happen only when
// the user joins, changes the range or refreshes.

#include "core/leaderboard.hpp"

#include "core/backend_link.hpp"
#include "core/menu_model.hpp"
#include "core/service.hpp"
#include "core/telemetry.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace veloxa::app {

namespace {

bool isRangeDays(qint64 days)
{
    return days == 1 || days == 7 || days == 30 || days == 0;
}

} // namespace

Leaderboard::Leaderboard(Environment environment, QObject* parent)
    : QObject(parent)
    , env_(std::move(environment))
{
}

bool Leaderboard::lbEnabled() const
{
    return env_.prefs.flag(Pref::OptIn);
}

QString Leaderboard::lbURL() const
{
    auto stored = env_.prefs.storedText(Pref::LeaderboardUrl);
    if (stored && !stored->isEmpty())
        return *stored;
    return env_.service.telURL();
}

int Leaderboard::rangeDays() const
{
    qint64 days = env_.prefs.integer(Pref::LeaderboardDays);
    return isRangeDays(days) ? static_cast<int>(days) : 7;
}

QString Leaderboard::lbRangeLabel() const
{
    return app::lbRangeLabel(rangeDays(), env_.language());
}

QString Leaderboard::lbName()
{
    auto stored = env_.prefs.storedText(Pref::Name);
    if (stored && !stored->isEmpty())
        return *stored;
    return defaultLbName(env_.service.lbUid(), env_.language());
}

void Leaderboard::setRankLine(const QString& text, bool visible)
{
    rankText_ = text;
    rankVisible_ = visible;
    Q_EMIT rankLineChanged(rankText_, rankVisible_);
}

void Leaderboard::lbTick()
{
    using namespace std::chrono_literals;
    if (!lbEnabled()) {
        setRankLine(QString(), false);
        return;
    }
    const Aggregate& totals = env_.backend.aggregate();
    QJsonObject body = leaderboardSubmission(env_.service.lbUid(), lbName(),
        dayKey(static_cast<double>(env_.clock.wallMs())), totals, env_.backend.agentNames());
    auto submitUrl = serviceUrl(lbURL() + QStringLiteral("/api/lb/submit"));
    if (!submitUrl)
        return;
    QNetworkReply* submit = postJson(env_.network, *submitUrl, body, 60s);
    // Whatever the submission's outcome, the lookup follows; the submission's reply is not read.
    connect(submit, &QNetworkReply::finished, this, [this, submit] {
        submit->deleteLater();
        auto lookupUrl = leaderboardLookupUrl(lbURL(), env_.service.lbUid(), rangeDays());
        if (!lookupUrl)
            return;
        QNetworkReply* lookup = env_.network.get(QNetworkRequest(*lookupUrl));
        connect(lookup, &QNetworkReply::finished, this, [this, lookup] {
            lookup->deleteLater();
            auto line = leaderboardLine(lookup->readAll(), lbRangeLabel(), env_.language());
            if (line)
                setRankLine(*line, !env_.hudCompact());
            else
                setRankLine(QString(), false);
        });
    });
}

void Leaderboard::toggleLB()
{
    env_.prefs.setFlag(Pref::OptIn, !lbEnabled());
    Q_EMIT settingsChanged();
    lbTick();
}

void Leaderboard::setLbDays(int days)
{
    env_.prefs.setInteger(Pref::LeaderboardDays, days);
    Q_EMIT settingsChanged();
    lbTick();
}

} // namespace veloxa::app
