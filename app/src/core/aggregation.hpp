#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

namespace veloxa::app {

// The largest token count one record may contribute, the same cap as the server's.
inline constexpr qint64 maxRecordTokens = 100'000'000'000;

// Saturating addition of two signed 64-bit integers.
qint64 satAdd(qint64 a, qint64 b);

// [calls, input, output, cache-read] of one agent, or their column sums.
using AgentRow = std::array<qint64, 4>;

struct Aggregate {
    std::vector<AgentRow> today; // one row per agent id; the local calendar day
    AgentRow todayTotal {};
    std::vector<AgentRow> all;   // one row per agent id; every record
    AgentRow allTotal {};
};

// What the sums read of one record of /api/data: its agent id, time and the three clamped token counts.
// Records whose `a` is not an exact integer ≥ 0, whose `t` is not a number, or whose `i`, `o`, `c` are not
// numbers are left out when the reply is read.
struct RecordFigures {
    qint64 agent = 0;
    double t = 0;
    qint64 input = 0;
    qint64 output = 0;
    qint64 cached = 0;
};

// A good /api/data reply, read off the main thread.
struct DataReply {
    qsizetype recordCount = 0;               // every element of `records`, counted or not
    std::vector<RecordFigures> records;      // the elements the sums can read, in reply order
    std::optional<QStringList> agents;       // present when `agents` is an array of texts
};

// A good reply has a body that parses as a JSON object with a `records` array of objects only. It is read
// without a JSON document, and gives what reading it as a QJsonDocument gives (data_reply.cpp).
std::optional<DataReply> parseDataReply(const QByteArray& body);

// Sums per agent id below agentCount, for every record and for those at or after dayStartMs.
Aggregate aggregateRecords(const std::vector<RecordFigures>& records, qsizetype agentCount, double dayStartMs);

// Start of the local calendar day holding nowMs, in milliseconds since the epoch.
double localDayStartMs(qint64 nowMs);

// The local calendar day of a time as "yyyy-MM-dd".
QString dayKey(double ms);

} // namespace veloxa::app
