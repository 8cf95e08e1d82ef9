#pragma once

#include "core/hud/figure_geometry.hpp"
#include "core/panel_shade.hpp"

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
    // The figure as the tray shows it: in the panel's foreground, with a thin outline in the opposite shade
    // so that it stays legible where the desktop's scheme is unknown or the panel does not follow it.
    static QImage forPanel(const QImage& frame, PanelShade shade);

    static constexpr double kPixelsPerPoint = 2;
};

} // namespace veloxa::app
