#pragma once

#include "core/hud/ring_geometry.hpp"

#include <QColor>
#include <QPainter>
#include <QPointF>

namespace veloxa::app {

// Draws the docked bubble's burn ring: a faint track, the tapered ribbon from its faint tail to its hot
// rounded head with a soft halo, a wider fainter glow underneath, and a two-layer bloom on the head. The
// painter must be in y-up coordinates (flipToYUp); the head angle grows counter-clockwise. Keeps no state.
class RingRenderer {
public:
    RingRenderer() = delete;

    static void draw(QPainter& painter, QPointF centre, double radius, double headAngle, const QColor& colour,
                     const hud::RingStyle& style, bool dark = true, bool drawTrack = true);
};

} // namespace veloxa::app
