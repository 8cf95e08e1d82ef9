#pragma once

#include "core/hud/geometry.hpp"
#include "core/hud/live_figures.hpp"
#include "core/hud/ring_geometry.hpp"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QSizeF>
#include <QString>

namespace veloxa::app {

// Small painting helpers shared by the HUD's views: colour conversions between the headless core and Qt,
// a y-up painter set-up, the blurred shadow of an offscreen layer and text at fractional sizes.

inline QColor toQColor(hud::Rgb c, double alpha = 1)
{
    return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
                            static_cast<float>(alpha));
}

inline QColor toQColor(const hud::Rgba& c)
{
    return toQColor(hud::Rgb {c.r, c.g, c.b}, c.a);
}

inline hud::Rgb toRgb(const QColor& colour)
{
    QColor rgb = colour.toRgb();
    return {rgb.redF(), rgb.greenF(), rgb.blueF()};
}

inline QPointF toQPoint(hud::Point p)
{
    return {p.x, p.y};
}

// Makes the painter's coordinates y-up over a device of the given logical height: (0, 0) at the bottom
// left, as the drawings are specified.
void flipToYUp(QPainter& painter, double height);

// Blurs an image with three box passes approximating a Gaussian of the given radius (in the image's
// pixels); premultiplied ARGB in, premultiplied ARGB out.
QImage blurred(const QImage& image, double radiusPixels);

// The shadow of a layer: its alpha, tinted with `colour` and blurred.
QImage shadowOf(const QImage& layer, const QColor& colour, double blurPixels);

// The HUD's bold font with tabular digits, measured and drawn at a fractional pixel size by scaling a
// large reference size, so sizes such as 12.5 hold on every device.
class ScaledFont {
public:
    explicit ScaledFont(QFont::Weight weight = QFont::Bold);
    QSizeF measure(const QString& text, double pixelSize) const;
    // Draws text with its bounding box's top-left at topLeft (y down).
    void draw(QPainter& painter, const QString& text, double pixelSize, QPointF topLeft) const;

private:
    QFont reference_;
};

// A font of the HUD's labels at a pixel size.
QFont hudFont(double pixelSize, QFont::Weight weight);

} // namespace veloxa::app
