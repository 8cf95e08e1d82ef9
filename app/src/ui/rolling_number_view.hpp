#pragma once

#include "core/hud/rolling_columns.hpp"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <limits>

namespace veloxa::app {

// The HUD's large counter: every digit of the text sits in a column of its own and rolls vertically to
// its new value like an odometer wheel, easing out; other characters stand still. A text of another length
// is laid out anew and shown at once. No text is drawn per frame: glyphs and one strip of the ten digits
// are rasterised once per metrics as white masks and tinted once per colour; rolling only moves where the
// strip is drawn in its column.
class RollingNumberView : public QWidget {
    Q_OBJECT

public:
    using Now = std::function<double()>;

    explicit RollingNumberView(QWidget* parent = nullptr, Now now = {});

    double fontSize() const { return fontSize_; }
    void setFontSize(double size);
    const QColor& textColor() const { return textColor_; }
    void setTextColor(const QColor& colour);
    double maxWidth() const { return maxWidth_; }
    void setMaxWidth(double width);

    void setText(const QString& text);
    const QString& text() const { return columns_.text(); }

    double widthOf(const QString& text);
    double lineHeight() const { return lineHeight_; }
    const hud::RollingColumns& columns() const { return columns_; }
    bool rolling() const { return rollTimer_.isActive(); }
    // One roll step now (the timer's body; tests call it with their clock).
    void rollStep();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void reloadMetrics();
    void checkScale();
    double charWidth(const QString& ch);
    QImage rasterise(QSizeF size, const std::function<void(QPainter&, QRectF)>& draw) const;
    const QImage& glyph(const QString& ch);
    const QImage& tinted(const QString& key, const QImage& mask);
    void ensureRollTimer();

    Now now_;
    double fontSize_ = 24;
    QColor textColor_ = Qt::white;
    QFont font_;
    double lineHeight_ = 40;
    double glyphScale_ = 2;
    QHash<QString, double> widths_;
    QHash<QString, QImage> glyphImages_;
    QImage digitStrip_;
    QHash<QString, QImage> tintedImages_;
    hud::RollingColumns columns_;
    QTimer rollTimer_;
    double lastRollTick_ = 0;
    double maxWidth_ = 260;
};

} // namespace veloxa::app
