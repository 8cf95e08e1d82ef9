#pragma once

#include "core/hud/geometry.hpp"

#include <QRect>
#include <QWidget>

#include <functional>
#include <vector>

namespace veloxa::app {

// The one place where Qt's screen coordinates (top-left origin, y down) meet the HUD's placement
// coordinates (bottom-left origin of the first screen, y up). Everything above this adapter reasons in y-up
// coordinates, so every rule of the placement reads as the screen is seen.
class ScreenGeometry {
public:
    // One screen as Qt reports it: its geometry and its available geometry.
    struct QtScreen {
        QRect frame;
        QRect available;
    };
    using Source = std::function<std::vector<QtScreen>()>;

    // The screens, in y-up coordinates, the first being the primary screen.
    static std::vector<hud::Screen> screens();
    // Replaces the system's screen list (tests); an empty source restores it.
    static void setSource(Source source);

    // A window's frame in y-up coordinates and back.
    static hud::Rect toYUp(const QRect& frame);
    static QRect fromYUp(const hud::Rect& frame);
    static hud::Point originOf(const QWidget& window);
    static void moveOrigin(QWidget& window, hud::Point origin);
    static void setFrame(QWidget& window, const hud::Rect& frame);

private:
    static std::vector<QtScreen> qtScreens();
    static double referenceBottom();
};

} // namespace veloxa::app
