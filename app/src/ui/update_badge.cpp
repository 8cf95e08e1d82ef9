// The update dot on the status image: while a newer version is known, the status item's image carries an
// orange dot with a thin white ring in its bottom right corner. Sizes are in points, so the dot keeps its
// size on a screen with more pixels per point.
#include "ui/update_badge.hpp"

#include <QPainter>

#include <algorithm>

namespace veloxa::app {

QImage badgedForUpdate(const QImage& image)
{
    // Sizes are in points; the image may carry more pixels per point.
    qreal ratio = image.devicePixelRatio();
    qreal w = image.width() / ratio;
    qreal h = image.height() / ratio;
    QImage badged(image.size(), QImage::Format_ARGB32_Premultiplied);
    badged.setDevicePixelRatio(ratio);
    badged.fill(Qt::transparent);
    QPainter painter(&badged);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QRectF(0, 0, w, h), image);
    qreal d = std::max(h * 0.34, 5.0);
    // The bottom right corner, half a point in from both edges.
    QRectF dot(w - d - 0.5, h - d - 0.5, d, d);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 149, 0));
    painter.drawEllipse(dot);
    QColor ring(Qt::white);
    ring.setAlphaF(0.9f);
    painter.setPen(QPen(ring, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.end();
    return badged;
}

} // namespace veloxa::app
