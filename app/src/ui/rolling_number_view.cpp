// The rolling counter. Each digit column draws the shared digit strip with its shown value's band in the
// column (a fractional value shows parts of two neighbouring digits); each other column draws its glyph.
// Column widths: a digit is as wide as "0" plus 4, another character its own width plus 4; the columns
// start at the left edge and are never compressed, maxWidth only limits the width the view asks for.

#include "ui/rolling_number_view.hpp"

#include "ui/hud_paint.hpp"
#include "ui/radial_hud_view.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QWindow>

#include <cmath>

namespace veloxa::app {

namespace {
// A precise timer keeps the frame spacing close to the interval. `rollStep` still measures the
// real elapsed time rather than assuming 16 ms.
constexpr int kRollIntervalMs = 16; // ~1/60 s
// This key names the tinted digit strip in `tintedImages_`. That cache also holds glyphs keyed by
// their own character, so the strip's key must differ from any of them.
const QString kStripKey = QStringLiteral("\x01strip");
} // namespace

RollingNumberView::RollingNumberView(QWidget* parent, Now now)
    : QWidget(parent), now_(now ? std::move(now) : Now(steadySeconds))
{
    font_ = hudFont(fontSize_, QFont::Bold);
    rollTimer_.setInterval(kRollIntervalMs);
    rollTimer_.setTimerType(Qt::PreciseTimer);
    connect(&rollTimer_, &QTimer::timeout, this, &RollingNumberView::rollStep);
    setAttribute(Qt::WA_TranslucentBackground);
}

void RollingNumberView::setFontSize(double size)
{
    if (size == fontSize_)
        return;
    fontSize_ = size;
    reloadMetrics();
}

// Only the tinted images depend on the colour. The white glyph masks and the digit strip stay
// cached.
void RollingNumberView::setTextColor(const QColor& colour)
{
    if (colour == textColor_)
        return;
    textColor_ = colour;
    tintedImages_.clear();
    update();
}

// Only `sizeHint` reads `maxWidth_`. Painting never narrows the columns.
void RollingNumberView::setMaxWidth(double width)
{
    if (width == maxWidth_)
        return;
    maxWidth_ = width;
    updateGeometry();
    update();
}

namespace {
// Pixels per point of the window the view is in; 2 while it is in none.
double backingScale(const QWidget& view)
{
    QWindow* handle = view.window() != nullptr ? view.window()->windowHandle() : nullptr;
    return handle != nullptr ? handle->devicePixelRatio() : 2;
}
} // namespace

void RollingNumberView::reloadMetrics()
{
    font_ = hudFont(fontSize_, QFont::Bold);
    QFontMetricsF metrics(font_);
    // Each line is the font height rounded up plus 10 points of space. For example, a height of
    // 15.3 gives 16 + 10 = 26.
    lineHeight_ = std::ceil(metrics.height()) + 10;
    // The scale the images are rasterised at is recorded, so `checkScale` can tell when the
    // window's pixel ratio has changed.
    glyphScale_ = backingScale(*this);
    widths_.clear();
    glyphImages_.clear();
    digitStrip_ = QImage();
    tintedImages_.clear();
    // Lay the columns out anew: every digit shows its value at once.
    QString text = columns_.text();
    columns_.setText(QString());
    columns_.setText(text);
    // The fresh layout needs no roll, so the timer stops, as it does in `setText`'s `Rebuilt`
    // case.
    rollTimer_.stop();
    updateGeometry();
    update();
}

// This runs on show and at the start of every paint. The caches are rebuilt only when the window's
// pixel ratio differs from the one they were drawn at.
void RollingNumberView::checkScale()
{
    if (backingScale(*this) != glyphScale_)
        reloadMetrics();
}

void RollingNumberView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    checkScale();
}

double RollingNumberView::charWidth(const QString& ch)
{
    auto found = widths_.constFind(ch);
    if (found != widths_.constEnd())
        return *found;
    QFontMetricsF metrics(font_);
    // Every digit is measured as "0", so all digit columns have the same width as the digit strip.
    // For example, an advance of 7.2 gives ceil(7.2) + 4 = 12.
    QString measured = hud::digitValue(ch) ? QStringLiteral("0") : ch;
    double w = std::ceil(metrics.horizontalAdvance(measured)) + 4;
    widths_.insert(ch, w);
    return w;
}

double RollingNumberView::widthOf(const QString& text)
{
    double sum = 0;
    for (const QString& ch : hud::graphemes(text))
        sum += charWidth(ch);
    return sum;
}

QImage RollingNumberView::rasterise(QSizeF size, const std::function<void(QPainter&, QRectF)>& draw) const
{
    // The image size is rounded to whole device pixels, with a minimum of 1×1. The painter is then
    // scaled so that `draw` works in points.
    int w = std::max(1, static_cast<int>(std::lround(size.width() * glyphScale_)));
    int h = std::max(1, static_cast<int>(std::lround(size.height() * glyphScale_)));
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(glyphScale_, glyphScale_);
    draw(painter, QRectF(QPointF(0, 0), size));
    return image;
}

namespace {
void drawCentred(QPainter& painter, const QFont& font, const QString& text, const QRectF& band)
{
    QFontMetricsF metrics(font);
    painter.setFont(font);
    // Glyphs are drawn in white because they serve only as alpha masks. `tinted` recolours them
    // with `SourceIn`.
    painter.setPen(Qt::white);
    double w = metrics.horizontalAdvance(text);
    double h = metrics.height();
    // To centre the text vertically, the top of the text box sits half its height above the band's
    // centre. Adding the ascent turns that top into the baseline `drawText` expects.
    painter.drawText(QPointF(band.center().x() - w / 2, band.center().y() - h / 2 + metrics.ascent()), text);
}
} // namespace

const QImage& RollingNumberView::glyph(const QString& ch)
{
    auto found = glyphImages_.constFind(ch);
    if (found != glyphImages_.constEnd())
        return *found;
    QImage image = rasterise(QSizeF(charWidth(ch), lineHeight_),
                             [&](QPainter& painter, QRectF rect) { drawCentred(painter, font_, ch, rect); });
    // A failed rasterisation is not cached. The shared empty image is returned, so a later call
    // tries again.
    static const QImage none;
    if (image.isNull())
        return none;
    return *glyphImages_.insert(ch, image);
}

const QImage& RollingNumberView::tinted(const QString& key, const QImage& mask)
{
    auto found = tintedImages_.constFind(key);
    if (found != tintedImages_.constEnd())
        return *found;
    // `SourceIn` keeps the mask's alpha and replaces its colour with `textColor_`. A null mask is
    // cached as a null image under its key.
    QImage image = mask;
    if (!image.isNull()) {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), textColor_);
    }
    return *tintedImages_.insert(key, image);
}

void RollingNumberView::setText(const QString& text)
{
    hud::RollingColumns::Change change = columns_.setText(text);
    switch (change) {
    case hud::RollingColumns::Change::None:
        return;
    case hud::RollingColumns::Change::Rebuilt:
        rollTimer_.stop();
        updateGeometry();
        update();
        return;
    case hud::RollingColumns::Change::Updated:
        update();
        // The timer starts only while some column is still moving towards its value.
        if (columns_.inFlight())
            ensureRollTimer();
        return;
    }
}

void RollingNumberView::ensureRollTimer()
{
    if (rollTimer_.isActive())
        return;
    // The tick time is reset on each start, so the first step's `dt` counts from now and not from
    // the last stop.
    lastRollTick_ = now_();
    rollTimer_.start();
}

void RollingNumberView::rollStep()
{
    double now = now_();
    double dt = now - lastRollTick_;
    lastRollTick_ = now;
    if (!columns_.inFlight()) {
        rollTimer_.stop();
        return;
    }
    // When `step` reports that the roll has finished, the timer stops, but this last frame is
    // still painted.
    if (!columns_.step(dt))
        rollTimer_.stop();
    update();
}

QSize RollingNumberView::sizeHint() const
{
    // `widthOf` fills the width cache, which is why `const` is cast away. The width is
    // min(`maxWidth`, natural) + 2; for example, a natural width of 36 with a maximum of 30 gives
    // 32.
    double natural = const_cast<RollingNumberView*>(this)->widthOf(columns_.text());
    return QSize(static_cast<int>(std::ceil(std::min(maxWidth_, natural) + 2)), static_cast<int>(std::ceil(lineHeight_)));
}

void RollingNumberView::paintEvent(QPaintEvent*)
{
    // This must come before the null check, because `reloadMetrics` clears the strip.
    checkScale();
    if (digitStrip_.isNull()) {
        double stripWidth = charWidth(QStringLiteral("0"));
        // The strip is `kStripRows` lines tall. Digits 0 to 9 are centred at the positions
        // `stripDigitCentre` gives for each.
        digitStrip_ = rasterise(QSizeF(stripWidth, lineHeight_ * hud::kStripRows), [&](QPainter& painter, QRectF rect) {
            for (int d = 0; d <= 9; ++d) {
                double centre = hud::stripDigitCentre(d, lineHeight_);
                QRectF band(0, centre - lineHeight_ / 2, rect.width(), lineHeight_);
                drawCentred(painter, font_, QString::number(d), band);
            }
        });
    }
    QPainter painter(this);
    double x = 0;
    for (const hud::RollingColumns::Column& column : columns_.columns()) {
        double w = charWidth(column.character);
        QRectF cell(x, 0, w, lineHeight_);
        painter.save();
        painter.setClipRect(cell);
        if (column.digit) {
            const QImage& strip = tinted(kStripKey, digitStrip_);
            if (!strip.isNull()) {
                // The strip is shifted vertically by the column's position, and the cell's clip
                // shows one line of it. A fractional position shows parts of two neighbouring
                // digits.
                QRectF target(x, hud::stripTopOffset(column.pos, lineHeight_), w, lineHeight_ * hud::kStripRows);
                painter.drawImage(target, strip);
            }
        } else {
            const QImage& mask = glyph(column.character);
            const QImage& image = tinted(column.character, mask);
            if (!image.isNull())
                painter.drawImage(cell, image);
        }
        painter.restore();
        // Columns sit side by side from the left edge at their full widths.
        x += w;
    }
}

} // namespace veloxa::app
