#pragma once

#include "core/hud/figure_geometry.hpp"
#include "core/panel_shade.hpp"

#include <QColor>
#include <QIcon>
#include <QImage>

#include <array>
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
    // The figure as the tray shows it: in the panel's foreground, with an outline of one device pixel in the
    // opposite shade so that it stays legible where the desktop's scheme is unknown or the panel does not
    // follow it.
    static QImage forPanel(const QImage& frame, PanelShade shade);

    // A tray's slot is square, where the menu bar's is wide: a frame drawn from the vectors into a slot of
    // `side` pixels, scaled so that the gait's ink over all its frames (and the outline around it) spans the
    // slot's width, centred. All frames of a gait share the scale, so the figure does not breathe.
    static QImage trayFrame(hud::Gait gait, int index, int side, PanelShade shade);
    // The icon of one frame at every slot size a tray asks for, with the update dot when asked; the icons
    // of moving frames are kept once made.
    static QIcon trayIcon(hud::Gait gait, int index, PanelShade shade, bool updateDot);
    // The slot sides drawn: the common panel sizes and their doubles for dense screens.
    static constexpr std::array<int, 6> kTraySides {16, 22, 24, 32, 48, 64};

    static constexpr double kPixelsPerPoint = 2;
};

} // namespace veloxa::app
