// Token counts as the app shows them: grouped, compact with a unit, abbreviated, and hit rates. The compact
// forms are printf-style and formatted with std::to_chars, which rounds exactly like printf in the C locale
// whatever locale Qt has set for the process.

#include "core/number_format.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace veloxa::app {

QString printfFixed(double value, int decimals)
{
    // The widest fixed form of a double is about 310 digits before the point.
    std::array<char, 400> buffer {};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed,
        decimals);
    if (result.ec != std::errc())
        return QString();
    return QString::fromLatin1(buffer.data(), static_cast<qsizetype>(result.ptr - buffer.data()));
}

QString fmtGrouped(qint64 n, const QLocale& locale)
{
    QString text = locale.toString(n);
    return text.isEmpty() ? QString::number(n) : text;
}

namespace {

struct Step {
    qint64 from;    // the step applies from this value up
    double divisor;
    int decimals;
    const char16_t* unit;
};

// The first step (from the largest down) whose threshold n reaches; plain decimal below all of them.
template <std::size_t N>
QString scaled(qint64 n, const std::array<Step, N>& steps)
{
    for (const Step& step : steps)
        if (n >= step.from)
            return printfFixed(static_cast<double>(n) / step.divisor, step.decimals) + QString::fromUtf16(step.unit);
    return QString::number(n);
}

constexpr std::array<Step, 4> kFmtEnglish {{
    {1'000'000'000'000, 1e12, 2, u"T"},
    {1'000'000'000, 1e9, 2, u"B"},
    {1'000'000, 1e6, 1, u"M"},
    {1'000, 1e3, 1, u"K"},
}};
constexpr std::array<Step, 3> kFmtChinese {{
    {1'000'000'000'000, 1e12, 2, u"万亿"},
    {100'000'000, 1e8, 2, u"亿"},
    {10'000, 1e4, 1, u"万"},
}};
constexpr std::array<Step, 4> kAbbrevEnglish {{
    {1'000'000'000'000, 1e12, 1, u"T"},
    {1'000'000'000, 1e9, 1, u"B"},
    {1'000'000, 1e6, 1, u"M"},
    {1'000, 1e3, 0, u"K"},
}};
constexpr std::array<Step, 4> kAbbrevChinese {{
    {1'000'000'000'000, 1e12, 1, u"万亿"},
    {100'000'000, 1e8, 1, u"亿"},
    {1'000'000, 1e4, 0, u"万"},
    {10'000, 1e4, 1, u"万"},
}};

} // namespace

QString fmt(qint64 n, Language language)
{
    return language == Language::English ? scaled(n, kFmtEnglish) : scaled(n, kFmtChinese);
}

QString abbrevAuto(qint64 n, Language language)
{
    return language == Language::English ? scaled(n, kAbbrevEnglish) : scaled(n, kAbbrevChinese);
}

QString rate(qint64 part, qint64 whole)
{
    if (whole == 0)
        return QStringLiteral("-");
    return printfFixed(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 1) + QLatin1Char('%');
}

qint64 safeInt(double x)
{
    constexpr double kLargest = 9e15;
    if (!std::isfinite(x) || x <= 0)
        return 0;
    if (x > kLargest)
        return static_cast<qint64>(kLargest);
    return static_cast<qint64>(x);
}

} // namespace veloxa::app
