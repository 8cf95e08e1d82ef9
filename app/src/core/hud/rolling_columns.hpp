#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace veloxa::app::hud {

// The odometer behind the rolling counter: one column per user-perceived character of the text; a digit
// column eases from the digit it shows toward the digit it must reach, every other column stands still.

inline constexpr double kStripRows = 11;
inline constexpr double kRollTimeConstant = 0.186;
inline constexpr double kRollMaxStep = 0.1;
inline constexpr double kRollSnap = 0.02;

// The text's extended grapheme clusters, in order.
QStringList graphemes(const QString& text);

// The whole-number value 0..9 of a character that stands for one (any script's decimal digits, circled
// digits and the like); nothing for every other character.
std::optional<int> digitValue(const QString& character);

class RollingColumns {
public:
    struct Column {
        QString character;
        bool digit = false;
        double pos = 0;  // digit shown now, fractional while rolling; 0 for a static column
        double want = 0; // digit to reach; 0 for a static column
    };

    enum class Change {
        None,    // the same text
        Rebuilt, // new columns, every digit shown at once
        Updated, // same columns; static characters replaced, digit targets moved
    };

    // Shows a new text. A text with another number of characters, or one in which a column changes between
    // a digit and another character, is laid out anew.
    Change setText(const QString& text);

    // One roll step after dt seconds; false once no digit moves (also without columns).
    bool step(double dtSeconds);

    bool inFlight() const { return inFlight_; }
    const QString& text() const { return text_; }
    const std::vector<Column>& columns() const { return columns_; }

private:
    void rebuild(const QStringList& characters);

    QString text_;
    std::vector<Column> columns_;
    bool inFlight_ = false;
};

// Where the digit strip's top edge sits relative to its column's top edge (y down), for a column of the
// given line height showing the digit value pos. The strip is 11 line heights tall with "9" one line height
// below its top and "0" ten below, so that pos's band lies exactly in the column.
double stripTopOffset(double pos, double lineHeight);

// The centre of digit d's band in the strip, measured from the strip's top (y down).
double stripDigitCentre(int digit, double lineHeight);

} // namespace veloxa::app::hud
