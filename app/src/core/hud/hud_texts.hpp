#pragma once

#include "core/language.hpp"

#include <QJsonObject>
#include <QString>

#include <array>
#include <chrono>
#include <optional>

namespace veloxa::app::hud {

// A span of time in seconds, with its fraction (the server's ages are such numbers).
using Seconds = std::chrono::duration<double>;

// What the HUD reads of one /api/live answer; a missing key or one of another type reads as its default.
struct LiveReading {
    qint64 burn60 = 0;
    qint64 burn10 = 0;
    qint64 active = 0;
    std::optional<Seconds> lastAgo; // since the newest record; none: no record at all
    qint64 todayInput = 0;
    qint64 todayOutput = 0;
    qint64 todayCached = 0;
    qint64 todayTotal = 0;         // `t`, else the saturating sum of input and output
};

LiveReading readLive(const QJsonObject& live);

inline constexpr Seconds kNoActivityAge{999};
inline constexpr Seconds kCoolingAgeLimit = std::chrono::hours(1);

// The state line: burning, cooling since the newest record, idle, or no data yet.
QString statusLine(Language language, bool burst, qint64 active, qint64 burn60, bool sawActivity, Seconds age);

// "Hit rate 75.0% · burn 1.2K/min".
QString rateLine(Language language, qint64 cached, qint64 input, qint64 burn60);

// "+est 1,033" for an estimate of at least one token, else empty.
QString estimateText(Language language, double estimate);

// An agent row's value: calls, input tokens and cache-hit rate of today.
QString agentValue(Language language, const std::array<qint64, 4>& row);

// The unit beside the big number: "tokens" (Chinese "token"), or "≈ " and the abbreviated count from one million on (never in
// the compact form).
QString unitText(Language language, bool compact, qint64 count);

// The update badges' tooltip: the updater's status while it has one, else the offer; none without an update.
std::optional<QString> updateTooltip(Language language, const std::optional<QString>& version, const QString& phase);

} // namespace veloxa::app::hud
