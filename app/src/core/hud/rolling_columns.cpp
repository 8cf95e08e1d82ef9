// The rolling counter's columns and their roll. Each digit approaches its target with a time constant of
// 0.186 s and snaps once within 0.02 of it, passing through every digit in between (9 to 0 runs down, never
// over the top). A step never counts more than 0.1 s, so a stall does not make the roll jump.

#include "core/hud/rolling_columns.hpp"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace veloxa::app::hud {

QStringList graphemes(const QString& text)
{
    QStringList parts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        qsizetype end = finder.position();
        if (end > start)
            parts.push_back(text.mid(start, end - start));
        start = end;
    }
    return parts;
}

std::optional<int> digitValue(const QString& character)
{
    QList<uint> codePoints = character.toUcs4();
    if (codePoints.isEmpty())
        return std::nullopt;
    // A digit with a combining mark after it is still that digit.
    int value = QChar::digitValue(static_cast<char32_t>(codePoints.front()));
    if (value < 0 || value > 9)
        return std::nullopt;
    return value;
}

void RollingColumns::rebuild(const QStringList& characters)
{
    columns_.clear();
    inFlight_ = false;
    for (const QString& character : characters) {
        Column column;
        column.character = character;
        if (std::optional<int> value = digitValue(character)) {
            column.digit = true;
            column.pos = column.want = *value;
        }
        columns_.push_back(column);
    }
}

RollingColumns::Change RollingColumns::setText(const QString& text)
{
    QStringList characters = graphemes(text);
    if (static_cast<std::size_t>(characters.size()) != columns_.size()) {
        text_ = text;
        rebuild(characters);
        return Change::Rebuilt;
    }
    if (text == text_)
        return Change::None;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        if (digitValue(characters[i]).has_value() != columns_[static_cast<std::size_t>(i)].digit) {
            text_ = text;
            rebuild(characters);
            return Change::Rebuilt;
        }
    }
    text_ = text;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        Column& column = columns_[static_cast<std::size_t>(i)];
        column.character = characters[i];
        if (!column.digit)
            continue;
        double value = *digitValue(characters[i]);
        if (value != column.want) {
            column.want = value;
            inFlight_ = true;
        }
    }
    return Change::Updated;
}

bool RollingColumns::step(double dtSeconds)
{
    if (!inFlight_)
        return false;
    double k = std::exp(-std::min(std::max(dtSeconds, 0.0), kRollMaxStep) / kRollTimeConstant);
    bool moving = false;
    for (Column& column : columns_) {
        if (!column.digit)
            continue;
        if (std::abs(column.want - column.pos) < kRollSnap) {
            column.pos = column.want;
        } else {
            column.pos += (1.0 - k) * (column.want - column.pos);
            moving = true;
        }
    }
    inFlight_ = moving;
    return moving;
}

double stripTopOffset(double pos, double lineHeight)
{
    return -(kStripRows - 1.5 - pos) * lineHeight;
}

double stripDigitCentre(int digit, double lineHeight)
{
    return (kStripRows - 1 - digit) * lineHeight;
}

} // namespace veloxa::app::hud
