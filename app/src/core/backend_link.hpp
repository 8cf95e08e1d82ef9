#pragma once

#include "core/aggregation.hpp"
#include "core/clock.hpp"
#include "core/server_supervisor.hpp"

#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

namespace veloxa::app {

// The link to the app's own server: the records refresh (/api/data, summed per agent), the live poll
// (/api/live) and the supervision of the server child. It reports what it learnt by signals; the one heavy
// step, reading /api/data, runs on a worker and hands its result back to the main thread.
class BackendLink : public QObject {
    Q_OBJECT

public:
    struct Environment {
        Clock& clock;
        Scheduler& scheduler;
        ProcessLauncher& launcher;
        QNetworkAccessManager& network;
        QString apiBase;
        QStringList serverCandidates;
        QString serverLogPath;
        std::function<QString()> registryUrl;   // handed to the server child as text
    };

    // How the server answered last, as the status title shows it.
    enum class ServerState {
        Answering,   // a good live answer
        Starting,    // a records refresh failed
        Missing,     // a live poll failed and there is no server binary to start
    };

    explicit BackendLink(Environment environment, QObject* parent = nullptr);
    ~BackendLink() override;

    void refresh();
    void pollLive();
    // Today's and all-time totals per agent, summed again only after new records or a new local day.
    const Aggregate& aggregate();
    const QStringList& agentNames() const { return agentNames_; }
    bool hasRecords() const { return recordCount_ > 0; }
    const std::vector<AgentRow>& todayPerAgent();
    void setTodayPerAgent(std::vector<AgentRow> rows);
    int refreshRetry() const { return refreshRetry_; }   // failed records refreshes in a row, retried soon
    qint64 aggGen() const { return aggGen_; }             // counts applied /api/data answers; aggregate() keys on it
    void ensureServerRunning();
    void stopServer();

Q_SIGNALS:
    // The `settings` member of a good /api/live answer, before anything else of it is taken.
    void settingsReceived(const QJsonValue& settings);
    void serverStateChanged(veloxa::app::BackendLink::ServerState state);
    // One good /api/live answer, after the link took its share (per-agent rows) and reported Answering.
    void liveAnswer(const QJsonObject& live);
    // A good /api/data answer was applied.
    void dataApplied();

private:
    void applyDataReply(std::optional<DataReply> reply);
    void applyLive(const QJsonObject& live);

    Environment env_;
    QThreadPool parsePool_;
    ServerSupervisor supervisor_;
    QUrl dataUrl_;
    QUrl liveUrl_;

    std::vector<RecordFigures> records_;
    qsizetype recordCount_ = 0;
    QStringList agentNames_;
    std::optional<std::vector<AgentRow>> todayPerAgent_;
    qint64 aggGen_ = 0;                 // bumped by each applied /api/data answer
    int refreshRetry_ = 0;
    qsizetype lastBodySize_ = 0;        // of the last /api/data reply, to make room for the next
    std::optional<Aggregate> aggCache_;
    qint64 aggCacheGen_ = -1;
    double aggDayStart_ = -1;
};

} // namespace veloxa::app
