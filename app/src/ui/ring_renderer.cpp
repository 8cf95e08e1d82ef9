// The burn ring. The ribbon and the glow are outlines clipped and filled with a conic gradient that starts
// at the tail and runs counter-clockwise to the head; the halo is the ribbon's own layer, tinted and
// blurred beneath it. On the dark look the head's bloom adds light (plus blending); on the light look
// every layer blends normally.

#include "ui/ring_renderer.hpp"

#include "ui/hud_paint.hpp"

#include <QConicalGradient>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <numbers>

namespace veloxa::app {

namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr double kMinLayerScale = 2;

QPainterPath pathOf(const hud::RibbonOutline& outline)
{
    QPainterPath path;
    if (outline.points.empty())
        return path;
    path.moveTo(toQPoint(outline.points.front()));
    for (std::size_t i = 1; i < outline.points.size(); ++i)
        path.lineTo(toQPoint(outline.points[i]));
    path.closeSubpath();
    path.setFillRule(Qt::WindingFill);
    return path;
}

// A conic gradient whose location 0 sits at tailAngle and which grows counter-clockwise in y-up
// coordinates. Qt's conic gradient turns the other way in the painter's y-up space, so the brush is
// mirrored about the centre.
QBrush trailBrush(QPointF centre, double tailAngle, const std::vector<hud::GradientStop>& stops)
{
    QConicalGradient gradient(centre, tailAngle * kDegreesPerRadian);
    for (const hud::GradientStop& stop : stops)
        gradient.setColorAt(stop.location, toQColor(stop.colour));
    QBrush brush(gradient);
    QTransform mirror;
    mirror.translate(centre.x(), centre.y());
    mirror.scale(1, -1);
    mirror.translate(-centre.x(), -centre.y());
    brush.setTransform(mirror);
    return brush;
}

QBrush radialBrush(QPointF at, double radius, const std::vector<hud::GradientStop>& stops)
{
    QRadialGradient gradient(at, radius);
    for (const hud::GradientStop& stop : stops)
        gradient.setColorAt(stop.location, toQColor(stop.colour));
    return QBrush(gradient);
}

// Fills the clipped ribbon into a transparent layer over `box` and returns it; the layer's rows follow the
// painter's y (so drawing it back over `box` puts every pixel where it was painted).
QImage ribbonLayer(const QRectF& box, double scale, const QPainterPath& path, const QBrush& brush)
{
    QImage layer(QSize(static_cast<int>(std::ceil(box.width() * scale)), static_cast<int>(std::ceil(box.height() * scale))),
                 QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    QPainter painter(&layer);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    painter.translate(-box.topLeft());
    painter.setClipPath(path);
    painter.fillRect(path.boundingRect().adjusted(-1, -1, 1, 1), brush);
    return layer;
}

} // namespace

void RingRenderer::draw(QPainter& painter, QPointF centre, double radius, double headAngle, const QColor& colour,
                        const hud::RingStyle& style, bool dark, bool drawTrack)
{
    painter.setRenderHint(QPainter::Antialiasing);
    // 1. The track.
    if (drawTrack) {
        QColor track = dark ? QColor(Qt::white) : QColor(Qt::black);
        track.setAlphaF(static_cast<float>(style.trackAlpha));
        painter.setPen(QPen(track, style.trackWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, radius, radius);
    }

    // 2. Colours and the tail.
    hud::Rgb base = toRgb(colour);
    hud::Rgb hot = hud::hotColour(base, style.coreLighten);
    double tailAngle = headAngle - style.sweep;
    hud::Point c {centre.x(), centre.y()};

    // 3. The glow.
    if (style.glowAlpha > 0) {
        hud::RibbonOutline glow = hud::ribbonOutline(c, radius, tailAngle, style.sweep, style.headWidth * style.glowSpread,
                                                     style.taperPower * 0.85, 0.18, 48);
        painter.save();
        painter.setClipPath(pathOf(glow), Qt::IntersectClip);
        auto stops = hud::trailStops(base, hot, style.sweep + glow.capAngle, style.fadePower * 0.75,
                                     style.tailAlpha * 0.5);
        double half = radius + style.headWidth * style.glowSpread;
        painter.fillRect(QRectF(centre.x() - half, centre.y() - half, 2 * half, 2 * half),
                         trailBrush(centre, tailAngle, stops));
        painter.restore();
    }

    // 4. The ribbon, with its halo beneath it.
    hud::RibbonOutline ribbon = hud::ribbonOutline(c, radius, tailAngle, style.sweep, style.headWidth,
                                                   style.taperPower, 0, 72);
    QPainterPath ribbonPath = pathOf(ribbon);
    QBrush ribbonBrush = trailBrush(centre, tailAngle,
                                    hud::trailStops(base, hot, style.sweep + ribbon.capAngle, style.fadePower,
                                                    style.tailAlpha));
    {
        painter.save();
        double margin = style.headWidth + 3 * style.haloBlur;
        QRectF box(centre.x() - radius - margin, centre.y() - radius - margin, 2 * (radius + margin),
                   2 * (radius + margin));
        // The layer is drawn at twice the points at least: a widget rendered into a finer image does not
        // report that image's pixel ratio through its painter.
        double scale = std::max(kMinLayerScale, painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0);
        QImage layer = ribbonLayer(box, scale, ribbonPath, ribbonBrush);
        QColor halo = colour.toRgb();
        halo.setAlphaF(static_cast<float>(style.haloAlpha));
        QImage shadow = shadowOf(layer, halo, style.haloBlur * scale);
        painter.drawImage(box, shadow);
        painter.drawImage(box, layer);
        painter.drawImage(box, layer);
        painter.restore();
    }

    // 5. and 6. The head's bloom and core.
    QPointF head(centre.x() + radius * std::cos(headAngle), centre.y() + radius * std::sin(headAngle));
    auto drawBloom = [&](double r, const std::vector<hud::GradientStop>& stops) {
        painter.save();
        if (dark)
            painter.setCompositionMode(QPainter::CompositionMode_Plus);
        painter.setPen(Qt::NoPen);
        painter.setBrush(radialBrush(head, r, stops));
        painter.drawEllipse(head, r, r);
        painter.restore();
    };
    drawBloom(hud::bloomRadius(style), hud::bloomStops(base, hot, style.headCoreAlpha));
    drawBloom(hud::coreRadius(style), hud::coreStops(hot));
}

} // namespace veloxa::app
