// The link to the app's own server: /api/data once a minute (records and agent names, summed per agent by
// aggregate()), /api/live once a second (handed on to the live figures), and the start of the server child
// when a live poll fails. A failed /api/data poll shows a start-up hint and retries soon, at most 15 times in
// a row.

#include "core/backend_link.hpp"

#include "core/json_number.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <malloc.h>

#include <memory>

namespace veloxa::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryDelay = 2000ms;
constexpr int kMaxQuickRetries = 15;
// The loader's default; the server answers on loopback within milliseconds.
constexpr auto kPollTimeout = 60s;

QNetworkRequest pollRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kPollTimeout).count()));
    return request;
}

ServerSupervisor::Config supervisorConfig(const BackendLink::Environment& env)
{
    ServerSupervisor::Config config;
    config.candidates = env.serverCandidates;
    config.logPath = env.serverLogPath;
    // The registry address is passed on as text, without any check; the server only uses an http address.
    config.registryUrl = env.registryUrl;
    return config;
}

} // namespace

BackendLink::BackendLink(Environment environment, QObject* parent)
    : QObject(parent)
    , env_(std::move(environment))
    , supervisor_(env_.clock, env_.launcher, supervisorConfig(env_))
    , dataUrl_(env_.apiBase + QStringLiteral("/api/data"))
    , liveUrl_(env_.apiBase + QStringLiteral("/api/live"))
{
    parsePool_.setMaxThreadCount(1);
}

BackendLink::~BackendLink()
{
    parsePool_.waitForDone();
}

void BackendLink::refresh()
{
    QNetworkReply* reply = env_.network.get(pollRequest(dataUrl_));
    // The body is gathered as it arrives, in room for a little more than the last one: a year of records is
    // over 100 MB, which the reply's own buffer would otherwise hold a second time until it ended.
    auto body = std::make_shared<QByteArray>();
    body->reserve(lastBodySize_ + lastBodySize_ / 16);
    connect(reply, &QNetworkReply::readyRead, this, [reply, body] { body->append(reply->readAll()); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, body] {
        reply->deleteLater();
        // Only the body counts: a missing body is a failure whatever the status says.
        body->append(reply->readAll());
        lastBodySize_ = body->size();
        // A year of records is a large body: read it on a worker and hand the result back.
        parsePool_.start([this, body = std::move(*body)] {
            std::optional<DataReply> parsed = parseDataReply(body);
            QMetaObject::invokeMethod(this, [this, parsed = std::move(parsed)]() mutable {
                applyDataReply(std::move(parsed));
            }, Qt::QueuedConnection);
        });
    });
}

void BackendLink::applyDataReply(std::optional<DataReply> reply)
{
    if (!reply) {
        Q_EMIT serverStateChanged(ServerState::Starting);
        if (refreshRetry_ >= kMaxQuickRetries)
            return;
        ++refreshRetry_;
        env_.scheduler.after(kRetryDelay, this, [this] { refresh(); });
        return;
    }
    records_ = std::move(reply->records);
    recordCount_ = reply->recordCount;
    // The reply's body (a year of records is over 100 MB, received in many pieces) is freed by now: give the
    // memory back to the system, which the allocator would otherwise keep until the next minute's reply.
    ::malloc_trim(0);
    if (reply->agents && *reply->agents != agentNames_)
        agentNames_ = std::move(*reply->agents);
    ++aggGen_;
    refreshRetry_ = 0;
    todayPerAgent_ = aggregate().today;
    Q_EMIT dataApplied();
}

const Aggregate& BackendLink::aggregate()
{
    double dayStart = localDayStartMs(env_.clock.wallMs());
    if (aggCache_ && aggCacheGen_ == aggGen_ && aggDayStart_ == dayStart)
        return *aggCache_;
    aggCache_ = aggregateRecords(records_, agentNames_.size(), dayStart);
    aggCacheGen_ = aggGen_;
    aggDayStart_ = dayStart;
    return *aggCache_;
}

const std::vector<AgentRow>& BackendLink::todayPerAgent()
{
    if (!todayPerAgent_)
        todayPerAgent_ = std::vector<AgentRow>(static_cast<std::size_t>(agentNames_.size()), AgentRow {});
    return *todayPerAgent_;
}

void BackendLink::setTodayPerAgent(std::vector<AgentRow> rows)
{
    todayPerAgent_ = std::move(rows);
}

void BackendLink::pollLive()
{
    QNetworkReply* reply = env_.network.get(pollRequest(liveUrl_));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        QByteArray body = reply->readAll();
        std::optional<QJsonObject> live = jsonObjectBody(body);
        if (!live) {
            ensureServerRunning();
            return;
        }
        applyLive(*live);
    });
}

void BackendLink::applyLive(const QJsonObject& live)
{
    Q_EMIT settingsReceived(live.value(QLatin1String("settings")));

    // Today's per-agent rows by the server's day; rows of unknown agents and rows too short are dropped.
    QJsonValue agents = live.value(QLatin1String("today_agents"));
    if (agents.isArray()) {
        QJsonArray rows = agents.toArray();
        bool wellFormed = true;
        for (const QJsonValue& row : rows) {
            if (!row.isArray()) {
                wellFormed = false;
                break;
            }
            for (const QJsonValue& number : row.toArray())
                wellFormed = wellFormed && number.isDouble();
        }
        if (wellFormed) {
            std::vector<AgentRow> table(static_cast<std::size_t>(agentNames_.size()), AgentRow {});
            for (qsizetype i = 0; i < rows.size() && i < agentNames_.size(); ++i) {
                QJsonArray row = rows[i].toArray();
                if (row.size() <= 3)
                    continue;
                for (qsizetype k = 0; k < 4; ++k)
                    table[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] = jsonIntegerOr0(row[k]);
            }
            todayPerAgent_ = std::move(table);
        }
    }

    Q_EMIT serverStateChanged(ServerState::Answering);
    Q_EMIT liveAnswer(live);
}

void BackendLink::ensureServerRunning()
{
    if (supervisor_.ensureRunning() == ServerSupervisor::Outcome::NoCandidate)
        Q_EMIT serverStateChanged(ServerState::Missing);
}

void BackendLink::stopServer()
{
    supervisor_.stop();
}

} // namespace veloxa::app
