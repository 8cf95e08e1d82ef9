// The HUD's texts built from the live figures, in Chinese or English. Numbers follow the app's formatting:
// grouped full numbers in the state and estimate lines, compact ones in the rate line and the agent rows,
// printf's rounding for the age.

#include "core/hud/hud_texts.hpp"

#include "core/aggregation.hpp"
#include "core/json_number.hpp"
#include "core/number_format.hpp"

namespace veloxa::app::hud {

namespace {

// Gives the per-minute suffix that both the burning state line and the rate line append, so the
// two lines show the same unit in each language.
QString perMinute(Language language)
{
    return language == Language::English ? QStringLiteral("/min") : QStringLiteral("/分钟");
}

} // namespace

LiveReading readLive(const QJsonObject& live)
{
    LiveReading reading;
    reading.burn60 = jsonIntegerOr0(live.value(QLatin1String("burn60")));
    reading.burn10 = jsonIntegerOr0(live.value(QLatin1String("burn10")));
    reading.active = jsonIntegerOr0(live.value(QLatin1String("active")));
    // Sets lastAgo only when the value is a JSON number. Any other value leaves it empty, which
    // the struct reads as "no record at all" and keeps apart from an age of 0.
    QJsonValue ago = live.value(QLatin1String("last_ago_s"));
    if (ago.isDouble())
        reading.lastAgo = Seconds(ago.toDouble());
    QJsonObject today = live.value(QLatin1String("today")).toObject();
    reading.todayInput = jsonIntegerOr0(today.value(QLatin1String("i")));
    reading.todayOutput = jsonIntegerOr0(today.value(QLatin1String("o")));
    reading.todayCached = jsonIntegerOr0(today.value(QLatin1String("c")));
    // When `t` is absent, the total falls back to input plus output, and cached tokens are not
    // added. For example, i = 1000, o = 200 and no `t` give 1200.
    std::optional<qint64> total = jsonInteger(today.value(QLatin1String("t")));
    reading.todayTotal = total ? *total : satAdd(reading.todayInput, reading.todayOutput);
    return reading;
}

QString statusLine(Language language, bool burst, qint64 active, qint64 burn60, bool sawActivity, Seconds age)
{
    bool english = language == Language::English;
    // A burst takes precedence over every other state, whatever the age or earlier activity.
    if (burst) {
        return (english ? QStringLiteral("🔥 Burning · ") : QStringLiteral("🔥 燃烧中 · ")) + QString::number(active)
               + (english ? QStringLiteral(" agents · ") : QStringLiteral(" 个助手 · ")) + fmtGrouped(burn60)
               + perMinute(language);
    }
    // Cooling lasts only while the age is below one hour. The age is printed with no decimals, so
    // 42.6 s shows as "43". An age of exactly 3600 s falls through to idle.
    if (sawActivity && age < kCoolingAgeLimit) {
        QString seconds = printfFixed(age.count(), 0);
        return english ? QStringLiteral("Cooling · last active ") + seconds + QStringLiteral("s ago")
                       : QStringLiteral("冷却中 · 最后活动 ") + seconds + QStringLiteral(" 秒前");
    }
    // Activity was seen, but the newest record is an hour old or older.
    if (sawActivity)
        return english ? QStringLiteral("Idle · no activity today") : QStringLiteral("待机 · 今日无活动");
    // Reached only when no activity has been seen at all; the age is then ignored.
    return english ? QStringLiteral("No data yet · appears once an AI tool runs")
                   : QStringLiteral("还没有数据 · 运行 AI 编码工具后自动出现");
}

QString rateLine(Language language, qint64 cached, qint64 input, qint64 burn60)
{
    bool english = language == Language::English;
    return (english ? QStringLiteral("Hit rate ") : QStringLiteral("今日命中率 ")) + rate(cached, input)
           + (english ? QStringLiteral(" · burn ") : QStringLiteral(" · 燃烧 ")) + fmt(burn60, language)
           + perMinute(language);
}

QString estimateText(Language language, double estimate)
{
    // The negated comparison also sends NaN to the empty text. An estimate of 0.7 gives an empty
    // string as well.
    if (!(estimate >= 1))
        return QString();
    return (language == Language::English ? QStringLiteral("+est ") : QStringLiteral("＋估算 "))
           + fmtGrouped(safeInt(estimate));
}

QString agentValue(Language language, const std::array<qint64, 4>& row)
{
    // The row is read as calls in [0], input tokens in [1] and cached tokens in [3]. The hit rate
    // is cached over input.
    QString calls = QString::number(row[0])
                    + (language == Language::English ? QStringLiteral(" calls") : QStringLiteral("次"));
    return calls + QStringLiteral(" · ") + fmt(row[1], language) + QStringLiteral(" · ") + rate(row[3], row[1]);
}

QString unitText(Language language, bool compact, qint64 count)
{
    // Only the non-compact form switches to the approximation, from one million up. For example,
    // 2,400,000 gives "≈ " followed by the abbreviated count.
    if (!compact && count >= 1'000'000)
        return QStringLiteral("≈ ") + abbrevAuto(count, language);
    // The Chinese texts of the app and its pages use the word unchanged, without a plural.
    return language == Language::English ? QStringLiteral("tokens") : QStringLiteral("token");
}

std::optional<QString> updateTooltip(Language language, const std::optional<QString>& version, const QString& phase)
{
    // Without a version there is no tooltip, even while a phase text is set. With a version, a
    // non-empty phase replaces the offer.
    if (!version)
        return std::nullopt;
    if (!phase.isEmpty())
        return phase;
    return language == Language::English ? QStringLiteral("Version ") + *version + QStringLiteral(" available · click to update")
                                         : QStringLiteral("有新版本 ") + *version + QStringLiteral(" · 点击更新");
}

} // namespace veloxa::app::hud
