// Times the app's reading of a /api/data reply of a year of records: the body the server writes for
// RECORDS records (default 1,000,000; eight members each, Claude Code and Codex models, 36-character session
// ids, project paths), read by parseDataReply, or with `--document` as a QJsonDocument first (the reading it
// replaced). Prints the time of the reading and the peak resident memory with the body; run each form in a
// process of its own. Build with the app (VELOXA_BUILD_APP=ON), in Release:
//   build/release/bench/data_reply_bench [records] [--document]
#include "core/aggregation.hpp"
#include "core/json_number.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace {

QByteArray yearBody(std::size_t count)
{
    static const char* const models[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                                         "claude-haiku-4-5-20251001", "gpt-5-codex"};
    std::mt19937_64 random(2026);
    QByteArray body = R"({"generated_at":"2026-12-16T22:00:00","agents":["WorkBuddy","Codex","Claude Code","Qwen",)"
                      R"("OpenCode","pi","Kimi","iFlow","Qoder","Antigravity"],"records":[)";
    body.reserve(static_cast<qsizetype>(count * 170 + 256));
    std::int64_t t = 1734300000000;
    char session[40];
    for (std::size_t k = 0; k < count; ++k) {
        t += static_cast<std::int64_t>(random() % 60000);
        const std::size_t model = random() % 10 == 0 ? 3 : random() % 3;
        const std::uint64_t id = random() % 4000;
        std::snprintf(session, sizeof session, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
                      static_cast<unsigned long long>(id * 2654435761u & 0xffffffff),
                      static_cast<unsigned long long>(id & 0xffff), static_cast<unsigned long long>(id & 0xfff),
                      static_cast<unsigned long long>(id >> 3 & 0xfff), static_cast<unsigned long long>(id * 977));
        body += k ? ",{\"a\":" : "{\"a\":";
        body += model == 3 ? "1" : "2";
        body += ",\"m\":\"";
        body += models[model];
        body += "\",\"t\":" + QByteArray::number(static_cast<qint64>(t));
        body += ",\"i\":" + QByteArray::number(static_cast<qint64>(random() % 200000));
        body += ",\"o\":" + QByteArray::number(static_cast<qint64>(random() % 4000));
        body += ",\"c\":" + QByteArray::number(static_cast<qint64>(random() % 190000));
        body += ",\"s\":\"";
        body += session;
        body += "\",\"p\":\"/home/dev/work/project-" + QByteArray::number(static_cast<qint64>(id % 60)) + "\"}";
    }
    body += "]}";
    return body;
}

// The reading that parseDataReply replaced: the body as a document, then the five figures of each record.
std::size_t readAsDocument(const QByteArray& body)
{
    std::optional<QJsonObject> top = veloxa::app::jsonObjectBody(body);
    if (!top)
        return 0;
    std::size_t kept = 0;
    for (const QJsonValue& element : top->value(QLatin1String("records")).toArray()) {
        const QJsonObject record = element.toObject();
        kept += record.value(QLatin1String("a")).isDouble() && record.value(QLatin1String("t")).isDouble() &&
                veloxa::app::jsonInteger(record.value(QLatin1String("i"))) &&
                veloxa::app::jsonInteger(record.value(QLatin1String("o"))) &&
                veloxa::app::jsonInteger(record.value(QLatin1String("c")));
    }
    return kept;
}

long peakKib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 1'000'000;
    bool document = false;
    for (int k = 1; k < argc; ++k) {
        if (std::string_view(argv[k]) == "--document")
            document = true;
        else
            count = std::strtoull(argv[k], nullptr, 10);
    }
    const QByteArray body = yearBody(count);
    const long before = peakKib();
    const auto start = std::chrono::steady_clock::now();
    std::size_t kept = 0;
    if (document) {
        kept = readAsDocument(body);
    } else if (std::optional<veloxa::app::DataReply> reply = veloxa::app::parseDataReply(body)) {
        kept = reply->records.size();
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu records of a %.1f MB body read in %.0f ms; peak resident %.1f MiB (%.1f MiB with the "
                "body alone)\n",
                document ? "as a QJsonDocument" : "parseDataReply", kept, static_cast<double>(body.size()) / 1e6,
                elapsed_ms, static_cast<double>(peakKib()) / 1024, static_cast<double>(before) / 1024);
    return kept == count ? 0 : 1;
}
