// Reading the server's record list and summing it per agent, for the local day and for all time. The reply
// is cut down to the five figures the sums need while it is read (off the main thread), so a year of records
// costs a few bytes each in memory, not a JSON object each.

#include "core/aggregation.hpp"

#include "core/json_number.hpp"
#include "model/saturating.hpp"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cmath>

namespace veloxa::app {

qint64 satAdd(qint64 a, qint64 b)
{
    return model::saturating_add(a, b);
}

namespace {

// Tokens of one record: below 1 counts 0, above the cap counts the cap.
qint64 clampTokens(qint64 value)
{
    if (value < 1)
        return 0;
    return std::min(value, maxRecordTokens);
}

std::optional<RecordFigures> readRecord(const QJsonObject& record)
{
    QJsonValue a = record.value(QLatin1String("a"));
    if (!a.isDouble())
        return std::nullopt;
    double agent = a.toDouble();
    if (!(agent >= 0) || std::trunc(agent) != agent)
        return std::nullopt;
    QJsonValue t = record.value(QLatin1String("t"));
    if (!t.isDouble())
        return std::nullopt;
    auto i = jsonInteger(record.value(QLatin1String("i")));
    auto o = jsonInteger(record.value(QLatin1String("o")));
    auto c = jsonInteger(record.value(QLatin1String("c")));
    if (!i || !o || !c)
        return std::nullopt;
    RecordFigures figures;
    figures.agent = model::saturating_double_to_i64(agent);
    figures.t = t.toDouble();
    figures.input = clampTokens(*i);
    figures.output = clampTokens(*o);
    figures.cached = clampTokens(*c);
    return figures;
}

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

std::optional<DataReply> parseDataReply(const QByteArray& body)
{
    std::optional<QJsonObject> parsed = jsonObjectBody(body);
    if (!parsed)
        return std::nullopt;
    QJsonObject top = *parsed;
    QJsonValue records = top.value(QLatin1String("records"));
    if (!records.isArray())
        return std::nullopt;
    QJsonArray list = records.toArray();
    DataReply reply;
    reply.recordCount = list.size();
    reply.records.reserve(static_cast<std::size_t>(list.size()));
    for (const QJsonValue& element : list) {
        if (!element.isObject())
            return std::nullopt;
        if (auto figures = readRecord(element.toObject()))
            reply.records.push_back(*figures);
    }
    QJsonValue agents = top.value(QLatin1String("agents"));
    if (agents.isArray()) {
        QStringList names;
        bool allText = true;
        for (const QJsonValue& name : agents.toArray()) {
            if (!name.isString()) {
                allText = false;
                break;
            }
            names.append(name.toString());
        }
        if (allText)
            reply.agents = names;
    }
    return reply;
}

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
