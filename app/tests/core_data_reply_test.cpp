// The /api/data reply is read without a JSON document; what it gives must be what reading it as a
// QJsonDocument gives, for every body: good or bad, the record count, each record's figures and the names.
#include "core/aggregation.hpp"
#include "core/json_number.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <random>

namespace veloxa::app {
namespace {

// Any value below 1 becomes 0 and the rest are capped at maxRecordTokens, so -5 and 0 both give 0
// while 3 stays 3.
qint64 clampTokens(qint64 value)
{
    return value < 1 ? 0 : std::min(value, maxRecordTokens);
}

// A double as the app's 64-bit integers take it: the fraction dropped, clamped to the range.
qint64 saturatingInteger(double value)
{
    // 2^63 is the first double past the qint64 range, and qint64's maximum has no exact double, so
    // the comparison is >= and the cast below never overflows; -2^63 itself casts exactly.
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    if (value < -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(value);
}

// The reply as a QJsonDocument reads it: the reading this replaces.
std::optional<DataReply> documentReply(const QByteArray& body)
{
    std::optional<QJsonObject> top = jsonObjectBody(body);
    // A body that jsonObjectBody rejects, or one whose `records` is missing or not an array, makes
    // the whole reply bad.
    if (!top || !top->value(QLatin1String("records")).isArray())
        return std::nullopt;
    const QJsonArray list = top->value(QLatin1String("records")).toArray();
    DataReply reply;
    // Every element counts here, including records skipped below, so recordCount can be larger
    // than records.size().
    reply.recordCount = list.size();
    for (const QJsonValue& element : list) {
        // A non-object element fails the whole reply, but a malformed object only skips that
        // record.
        if (!element.isObject())
            return std::nullopt;
        const QJsonObject record = element.toObject();
        const QJsonValue a = record.value(QLatin1String("a"));
        const QJsonValue t = record.value(QLatin1String("t"));
        auto i = jsonInteger(record.value(QLatin1String("i")));
        auto o = jsonInteger(record.value(QLatin1String("o")));
        auto c = jsonInteger(record.value(QLatin1String("c")));
        // Skips a record whose `a` is missing, negative, NaN (the negated >= also catches NaN) or
        // fractional, or whose `t` is not a number, or whose i, o or c is not taken by
        // jsonInteger. For example, a = 2.5 truncates to 2 and is skipped, while a = -0 passes and
        // is kept as 0.
        if (!a.isDouble() || !(a.toDouble() >= 0) || std::trunc(a.toDouble()) != a.toDouble() || !t.isDouble() ||
            !i || !o || !c)
            continue;
        // An `a` of 1e300 saturates to the qint64 maximum, and the three counts go through
        // clampTokens.
        reply.records.push_back({saturatingInteger(a.toDouble()), t.toDouble(), clampTokens(*i), clampTokens(*o),
                                 clampTokens(*c)});
    }
    // `agents` is optional: if it is absent or not an array, the reply keeps its default names.
    const QJsonValue agents = top->value(QLatin1String("agents"));
    if (agents.isArray()) {
        QStringList names;
        for (const QJsonValue& name : agents.toArray()) {
            // A non-string name returns a good reply with its records but without any names,
            // rather than a bad reply.
            if (!name.isString())
                return reply;
            names.append(name.toString());
        }
        reply.agents = names;
    }
    return reply;
}

// Empty when both readings agree, else what differs.
std::string difference(const QByteArray& body)
{
    const std::optional<DataReply> read = parseDataReply(body);
    const std::optional<DataReply> document = documentReply(body);
    // Checks run in a fixed order and the first mismatch is returned: good or bad, the record
    // count, the records kept, each record field by field, then the names.
    if (read.has_value() != document.has_value())
        return read ? "read as good, the document is not" : "read as bad, the document is good";
    if (!read)
        return {};
    if (read->recordCount != document->recordCount)
        return "record count " + std::to_string(read->recordCount) + " against " +
               std::to_string(document->recordCount);
    if (read->records.size() != document->records.size())
        return "records kept " + std::to_string(read->records.size()) + " against " +
               std::to_string(document->records.size());
    for (std::size_t k = 0; k < read->records.size(); ++k) {
        const RecordFigures& x = read->records[k];
        const RecordFigures& y = document->records[k];
        if (x.agent != y.agent || x.t != y.t || x.input != y.input || x.output != y.output || x.cached != y.cached)
            return "record " + std::to_string(k) + " differs";
    }
    if (read->agents != document->agents)
        return "agent names differ";
    return {};
}

QByteArray bodyOf(const char* records)
{
    // Puts the given record text inside a whole reply whose agent list includes an escaped
    // non-ASCII name.
    return QByteArray(R"({"generated_at":"2026-12-16T22:00:00","agents":["A","B\u00e9","C"],"records":[)") +
           records + "]}";
}

TEST(DataReply, ReadsAsTheDocumentOnEveryEdge)
{
    // Covers empty and non-object bodies, wrong types for `records`, duplicated keys in both
    // orders, a byte-order mark, trailing text, trailing commas, escaped key names and missing or
    // null members.
    const char* cases[] = {
        "",
        " ",
        "{}",
        "[]",
        "5",
        R"({"records":[]})",
        R"({"records":{}})",
        R"({"records":[1]})",
        R"({"records":[{},[],{}]})",
        R"({"records":"x"})",
        R"({"records":[],"records":{}})",
        R"({"records":{},"records":[]})",
        R"({"records":[{"a":1,"t":2,"i":3,"o":4,"c":5}],"records":[{"a":0,"t":0,"i":0,"o":0,"c":0},{}]})",
        R"({"agents":["A",1],"records":[]})",
        R"({"agents":["A"],"agents":5,"records":[]})",
        R"({"agents":5,"agents":["\ud83d\ude00","\ude00","\q\/\"\\\b\f\n\r\t"],"records":[]})",
        R"({"agents":[],"records":[]})",
        "\xEF\xBB\xBF{\"records\":[]}",
        "\xEF\xBB\xBF",
        " \t\r\n{ \"records\" : [ { \"a\" : 1 , \"t\" : 2 , \"i\" : 3 , \"o\" : 4 , \"c\" : 5 } ] } \n",
        R"({"records":[]} x)",
        R"({"records":[],})",
        R"({"records":[{"a":1,}]})",
        R"({"records":[{"a":1},]})",
        R"({"records":[,]})",
        R"({"records":[] )",
        R"({"records" [])",
        R"({records:[]})",
        R"({"\u0072ecords":[{"\u0061":1,"t":2,"i":3,"o":4,"\u0063":5}]})",
        R"({"records":[{"a":1,"a":"x","t":2,"i":3,"o":4,"c":5}]})",
        R"({"records":[{"a":"x","a":1,"t":2,"i":3,"o":4,"c":5}]})",
        R"({"records":[{"a":1,"t":2,"i":3,"o":4}]})",
        R"({"records":[{"a":1,"t":2,"i":3,"o":4,"c":null}]})",
    };
    for (const char* body : cases)
        EXPECT_EQ(difference(QByteArray(body)), "") << body;
    // The explicit length of 15 keeps the trailing NUL inside the body, where the const char*
    // constructor would stop before it.
    EXPECT_EQ(difference(QByteArray("{\"records\":[]}\0", 15)), "");
}

TEST(DataReply, ReadsNumbersAsTheDocumentDoes)
{
    // Includes forms that JSON does not allow (leading zeros, a bare dot, a plus sign, hex),
    // exponents that overflow or underflow, values near 2^63, integers beyond double precision,
    // literals and containers.
    const char* figures[] = {
        "0", "-0", "1", "-1", "2.5", "1.", ".5", "-.5", "1.e5", "1e5", "1E+2", "1e-2", "0.0", "1.0", "01", "-01",
        "-", "+1", "1e", "1e+", ".", "1e999", "-1e999", "1e-400", "4.9e-324", "2.2250738585072014e-308",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "123456789012345678901234567890", "100000000000", "100000000001", "1e300", "9007199254740993", "0x10",
        "1.5e308", "true", "false", "null", "tru", "nul", "\"1\"", "[]", "{}", "[1]", "--1", "1-", "1..2",
    };
    for (const char* member : {"a", "t", "i", "o", "c"})
        for (const char* figure : figures) {
            // The tested member is appended as a second copy of a key already present, so each
            // figure also tests which duplicate key wins.
            QByteArray record = R"({"a":1,"t":1767225600000,"i":10,"o":20,"c":30,")" + QByteArray(member) + "\":" +
                                figure + "}";
            EXPECT_EQ(difference(bodyOf(record.constData())), "") << member << " = " << figure;
        }
}

TEST(DataReply, ReadsStringsAsTheDocumentDoes)
{
    // Well-formed and malformed UTF-8 together with valid and invalid escapes, raw control bytes
    // and sequences cut short.
    const char* texts[] = {
        "plain", "", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\x7f",
        "\x01\x1f\t\n", "\xc3", "\xa9", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\x9f\xbf",
        "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xe4\xb8", "\xf0\x9f\x98",
        "\\u00e9", "\\u00E9", "\\ud83d\\ude00", "\\ud800", "\\u12", "\\u004G", "\\uZZZZ", "\\x", "\\q", "\\'",
        "\\\xc3\xa9", "\\\xff", "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t",
    };
    for (const char* text : texts) {
        // The text sits in an extra member `m` of an otherwise valid record, so only the string's
        // reading can change the outcome.
        const QByteArray record = QByteArray(R"({"a":1,"t":2,"i":3,"o":4,"c":5,"m":")") + text + "\"}";
        EXPECT_EQ(difference(bodyOf(record.constData())), "") << "record text " << text;
        // The same text as the only agent name, with no records.
        const QByteArray names = QByteArray(R"({"agents":[")") + text + R"("],"records":[]})";
        EXPECT_EQ(difference(names), "") << "agent name " << text;
    }
    // A string that never ends, and an escape at the very end.
    EXPECT_EQ(difference(R"({"records":[{"m":"x)"), "");
    EXPECT_EQ(difference(R"({"records":[{"m":"\)"), "");
}

TEST(DataReply, NestsAsDeepAsTheDocumentAllows)
{
    // Depths near 1024 on both sides, so both readings must agree where nesting starts to fail.
    for (int depth : {1000, 1022, 1023, 1024, 1025, 1100}) {
        // The top object is one level, `records` another: the rest nest inside a record's member.
        const QByteArray nested = QByteArray(depth, '[') + QByteArray(depth, ']');
        const QByteArray body = R"({"records":[{"a":1,"t":2,"i":3,"o":4,"c":5,"x":)" + nested + "}]}";
        EXPECT_EQ(difference(body), "") << depth;
    }
}

// A real reply's shape, changed a byte at a time: each change gives the document's reading.
TEST(DataReply, ChangedRepliesReadAsTheDocument)
{
    // Three records hold a fractional `t`, a count written with an exponent, negative and
    // out-of-range figures, and an escaped quote inside a name.
    const QByteArray body =
        R"({"generated_at":"2026-12-16T22:00:00","agents":["WorkBuddy","Codex","Claude Code","Q\u00e9n \"x\""],)"
        R"("records":[{"a":2,"m":"claude-sonnet-4-5-20250929","t":1767237729582,"i":106987,"o":1319,"c":106621,)"
        R"("s":"042175ea2b38","p":"/home/dev/work/project-32"},{"a":1,"m":"gpt-5-codex","t":1767237766754.5,)"
        R"("i":0,"o":214,"c":1.5e3,"s":"ab","p":"/home/\u00e9\u4e2d"},{"a":3,"m":"","t":-1,"i":-5,)"
        R"("o":200000000000,"c":9223372036854775808,"s":"","p":""},{"a":9,"t":0,"i":[1],"o":true,"c":null}]})";
    ASSERT_EQ(difference(body), "");
    // The fourth record carries an array, true and null for its counts, and three records are
    // expected to be kept.
    ASSERT_EQ(parseDataReply(body)->records.size(), 3u);
    const std::string interesting = "{}[],:\"\\ -+.0123456789eEtrufalsn\x01\x7f\xc3\xa9\xed\xff\t\n";
    // A fixed seed makes every run make the same edits.
    std::mt19937 random(16122026);
    int changed = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray mutated = body;
        // Each round makes one to three edits: remove a byte, insert one, overwrite one, or repeat
        // a slice of up to 11 bytes at that place.
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int edit = 0; edit < edits && !mutated.isEmpty(); ++edit) {
            const auto at = static_cast<qsizetype>(random() % static_cast<unsigned>(mutated.size()));
            const char byte = interesting[random() % interesting.size()];
            switch (random() % 4) {
            case 0: mutated.remove(at, 1); break;
            case 1: mutated.insert(at, byte); break;
            case 2: mutated[at] = byte; break;
            default: mutated.insert(at, mutated.mid(at, static_cast<qsizetype>(random() % 12))); break;
            }
        }
        const std::string found = difference(mutated);
        EXPECT_EQ(found, "") << mutated.toStdString();
        // Counts the changed bodies that read as bad.
        changed += parseDataReply(mutated).has_value() ? 0 : 1;
        // Stops at the first disagreement so the failure shows one body instead of a flood.
        if (!found.empty())
            break;
    }
    // Most changes break the text; the rest still read, as the document reads them.
    EXPECT_GT(changed, 5000);
    // More than 5000 bad bodies shows the edits do break the text; fewer than 20000 shows some
    // changed bodies still read as good.
    EXPECT_LT(changed, 20000);
}

} // namespace
} // namespace veloxa::app
