/*
 * Tests for the aggregation core: parsing of the data reply, per-agent sums over the parsed
 * records, saturating addition, and where the local day starts and what it is called. Records are
 * rows of agent index, time in ms and three token counts, summed into AgentRow values of calls,
 * input, output and cache. Tests that depend on the calendar run under ScopedTimeZone, which
 * switches the process's TZ for the length of one scope. Each test then checks the local results
 * against dates built with Qt in the same zone.
 */
#include "core/aggregation.hpp"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>
#include <limits>
#include <ctime>

namespace veloxa::app {
namespace {

// Sets the process time zone for one test.
class ScopedTimeZone {
public:
    // The old value and whether TZ was set at all are both kept, since an empty TZ and no TZ are
    // not the same to the C library.
    explicit ScopedTimeZone(const char* zone)
        : saved_(qgetenv("TZ"))
        , had_(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        // tzset() makes the C library reread TZ; without it the local-time functions would keep
        // the old zone.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // An unset TZ is unset again rather than left empty, so later tests see the same zone as
        // before.
        if (had_)
            qputenv("TZ", saved_);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray saved_;
    bool had_;
};

TEST(Aggregation, GoodAndBadReplies)
{
    // A reply is taken only when it is an object with a records array whose members are objects;
    // the agents list is optional.
    EXPECT_FALSE(parseDataReply(""));
    EXPECT_FALSE(parseDataReply("{}"));
    EXPECT_FALSE(parseDataReply("[]"));
    EXPECT_FALSE(parseDataReply(R"({"records": {}})"));
    EXPECT_FALSE(parseDataReply(R"({"records": [1]})"));
    auto empty = parseDataReply(R"({"records": []})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->recordCount, 0);
    EXPECT_FALSE(empty->agents);
    auto named = parseDataReply(R"({"agents": ["A", "B"], "records": []})");
    ASSERT_TRUE(named && named->agents);
    EXPECT_EQ(*named->agents, QStringList({"A", "B"}));
    // Agent names that are not all texts are not taken.
    EXPECT_FALSE(parseDataReply(R"({"agents": ["A", 1], "records": []})")->agents);
}

TEST(Aggregation, BadRecordsAreLeftOutAndTokensClamped)
{
    // Of the eight records, six are dropped: a fractional or negative agent index, a non-number
    // time or input, and agent 5 when only two agents are summed. The other two keep their calls,
    // while the token counts are cut to range.
    auto reply = parseDataReply(R"({"records": [
        {"a": 0, "t": 1000, "i": 10, "o": 20, "c": 5},
        {"a": 2.5, "t": 1000, "i": 1, "o": 1, "c": 1},
        {"a": -1, "t": 1000, "i": 1, "o": 1, "c": 1},
        {"a": 0, "t": "x", "i": 1, "o": 1, "c": 1},
        {"a": 0, "t": 1000, "i": "1", "o": 1, "c": 1},
        {"a": 5, "t": 1000, "i": 1, "o": 1, "c": 1},
        {"a": 1, "t": 1000, "i": -5, "o": 200000000000, "c": 1e300},
        {"a": 1, "t": 1000, "i": 9.9, "o": 0, "c": 0}
    ]})");
    ASSERT_TRUE(reply);
    // recordCount counts every record in the reply, the dropped ones included.
    EXPECT_EQ(reply->recordCount, 8);
    Aggregate sums = aggregateRecords(reply->records, 2, 0);
    EXPECT_EQ(sums.all[0], (AgentRow {1, 10, 20, 5}));
    // Input -5 becomes 0 and 9.9 becomes 9, giving 9; output 2e11 and cache 1e300 are both held at
    // maxRecordTokens.
    EXPECT_EQ(sums.all[1], (AgentRow {2, 9, maxRecordTokens, maxRecordTokens}));
    EXPECT_EQ(sums.allTotal, (AgentRow {3, 19, 20 + maxRecordTokens, 5 + maxRecordTokens}));
}

TEST(Aggregation, SumsSaturate)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    // At either end the sum sticks at the limit rather than wrapping round.
    EXPECT_EQ(satAdd(kMax, 1), kMax);
    EXPECT_EQ(satAdd(std::numeric_limits<qint64>::min(), -1), std::numeric_limits<qint64>::min());
    EXPECT_EQ(satAdd(kMax - 5, 3), kMax - 2);
}

TEST(Aggregation, TodayIsTheLocalCalendarDay)
{
    ScopedTimeZone zone("America/New_York");
    QDateTime noon(QDate(2026, 3, 10), QTime(12, 0), Qt::LocalTime);
    double dayStart = localDayStartMs(noon.toMSecsSinceEpoch());
    EXPECT_EQ(dayStart, static_cast<double>(QDateTime(QDate(2026, 3, 10), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch()));
    std::vector<RecordFigures> records = {
        {0, dayStart, 1, 0, 0},               // exactly at local midnight: today
        {0, dayStart - 60'000, 10, 0, 0},     // a minute before: yesterday
        {1, dayStart + 86'400'000 * 2.0, 100, 0, 0}, // in the future: today
    };
    // A record counts as today when its time is at or after dayStart, with no upper bound, so a
    // record in the future is still today. The all-time total takes all three: 1 + 10 + 100 = 111.
    Aggregate sums = aggregateRecords(records, 2, dayStart);
    EXPECT_EQ(sums.today[0], (AgentRow {1, 1, 0, 0}));
    EXPECT_EQ(sums.today[1], (AgentRow {1, 100, 0, 0}));
    EXPECT_EQ(sums.todayTotal, (AgentRow {2, 101, 0, 0}));
    EXPECT_EQ(sums.allTotal, (AgentRow {3, 111, 0, 0}));
}

TEST(Aggregation, DayKeysAreLocalDates)
{
    {
        ScopedTimeZone zone("America/Los_Angeles");
        // The epoch's instant falls on the day before in a zone west of Greenwich and on the same
        // day in one to the east, so the key is the local date.
        EXPECT_EQ(dayKey(0), "1969-12-31");
    }
    {
        ScopedTimeZone zone("Asia/Tokyo");
        EXPECT_EQ(dayKey(0), "1970-01-01");
    }
}

} // namespace
} // namespace veloxa::app
