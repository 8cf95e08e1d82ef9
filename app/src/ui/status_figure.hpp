#pragma once

#include "core/hud/figure_geometry.hpp"

#include <QColor>
#include <QIcon>
#include <QImage>

#include <vector>

namespace veloxa::app {

// The status item's figure: a four-legged animal that runs (12 frames) or rides a bicycle (24 frames),
// drawn as vectors in black on a transparent 30 x 16 image (at twice the pixels). The tables are built once,
// on first use; gaitFrame() draws a fresh image.
class StatusFigure {
public:
    StatusFigure() = delete;

    static QImage gaitFrame(hud::Gait gait, int index);
    static const std::vector<QImage>& runFrames();
    static const std::vector<QImage>& bikeFrames();
    static const std::vector<QImage>& frames(hud::Gait gait);

    // The stand-in for a template image: the black figure in the colour of the tray's foreground. The update
    // dot goes on after tinting, so that it keeps its own colours.
    static QImage tinted(const QImage& frame, const QColor& foreground);
    static QIcon trayIcon(const QImage& frame, const QColor& foreground);

    static constexpr double kPixelsPerPoint = 2;
};

} // namespace veloxa::app
