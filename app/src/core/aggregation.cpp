// Summing the server's record list per agent, for the local day and for all time. The reply is read, and
// cut down to the five figures the sums need, in data_reply.cpp.

#include "core/aggregation.hpp"

#include "model/saturating.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>

namespace veloxa::app {

qint64 satAdd(qint64 a, qint64 b)
{
    return model::saturating_add(a, b);
}

namespace {

void addTo(AgentRow& row, const RecordFigures& record)
{
    row[0] = satAdd(row[0], 1);
    row[1] = satAdd(row[1], record.input);
    row[2] = satAdd(row[2], record.output);
    row[3] = satAdd(row[3], record.cached);
}

AgentRow columnSums(const std::vector<AgentRow>& rows)
{
    AgentRow total {};
    for (const AgentRow& row : rows)
        for (std::size_t k = 0; k < total.size(); ++k)
            total[k] = satAdd(total[k], row[k]);
    return total;
}

} // namespace

Aggregate aggregateRecords(const std::vector<RecordFigures>& records, qsizetype agentCount, double dayStartMs)
{
    Aggregate result;
    auto count = static_cast<std::size_t>(std::max<qsizetype>(agentCount, 0));
    result.today.assign(count, AgentRow {});
    result.all.assign(count, AgentRow {});
    for (const RecordFigures& record : records) {
        if (record.agent >= agentCount)
            continue;
        auto index = static_cast<std::size_t>(record.agent);
        addTo(result.all[index], record);
        // Records dated in the future count as today.
        if (dayStartMs <= record.t)
            addTo(result.today[index], record);
    }
    result.todayTotal = columnSums(result.today);
    result.allTotal = columnSums(result.all);
    return result;
}

double localDayStartMs(qint64 nowMs)
{
    QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::LocalTime);
    return static_cast<double>(now.date().startOfDay(Qt::LocalTime).toMSecsSinceEpoch());
}

QString dayKey(double ms)
{
    qint64 whole = model::saturating_double_to_i64(std::floor(ms));
    return QDateTime::fromMSecsSinceEpoch(whole, Qt::LocalTime).date().toString(QStringLiteral("yyyy-MM-dd"));
}

} // namespace veloxa::app
