#pragma once

#include "core/language.hpp"

#include <QLocale>
#include <QString>

namespace veloxa::app {

// printf's "%.<decimals>f" of value in the C locale: "." as the separator, rounded from the exact binary
// value with ties to even, as glibc's printf does. Never depends on the process locale.
QString printfFixed(double value, int decimals);

// n grouped in full by the locale's separators (1,234,567 in English).
QString fmtGrouped(qint64 n, const QLocale& locale = QLocale());

// Compact count with a unit of the language: 1.2K, 123.5M; 1.2万, 1.23亿.
QString fmt(qint64 n, Language language);

// A few characters: 1K, 1.2M; 123万, 1.2亿.
QString abbrevAuto(qint64 n, Language language);

// part / whole as "45.3%", "-" when whole is 0.
QString rate(qint64 part, qint64 whole);

// A live figure as a count: 0 for NaN, infinities and anything ≤ 0, at most 9e15, truncated otherwise.
qint64 safeInt(double x);

} // namespace veloxa::app
