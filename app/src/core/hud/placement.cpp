// The HUD panel's placement rules: default top-right corner, user placement kept inside the bounding
// rectangle of the screens' visible areas, the docked bubble at the right edge and the way back from it.
// Everything is in bottom-left, y-up coordinates so that each rule reads as the user sees the screen.

#include "core/hud/placement.hpp"

#include <algorithm>
#include <cmath>

namespace veloxa::app::hud {

// Builds the bounding rectangle of every frame, seeded from the first one, and clamps each axis
// into it. For example, frames {0,0,1512,982} and {1512,0,1920,1080} bound x to 0..3432, so a
// 300-wide window at x 3300 moves to 3132.
Point clampOrigin(Point origin, Size size, const std::vector<Rect>& frames)
{
    if (frames.empty())
        return origin;
    double minX = frames.front().minX();
    double minY = frames.front().minY();
    double maxX = frames.front().maxX();
    double maxY = frames.front().maxY();
    for (const Rect& frame : frames) {
        minX = std::min(minX, frame.minX());
        minY = std::min(minY, frame.minY());
        maxX = std::max(maxX, frame.maxX());
        maxY = std::max(maxY, frame.maxY());
    }
    // The inner max keeps the upper bound from falling below minX. With bounds 0..400 and a width
    // of 500, the upper bound is max(0, -100) = 0, so x becomes 0.
    double x = std::min(std::max(origin.x, minX), std::max(minX, maxX - size.width));
    double y = std::min(std::max(origin.y, minY), std::max(minY, maxY - size.height));
    return {x, y};
}

std::vector<Rect> visibleFrames(const std::vector<Screen>& screens)
{
    std::vector<Rect> frames;
    frames.reserve(screens.size());
    for (const Screen& screen : screens)
        frames.push_back(screen.visible);
    return frames;
}

// Only the full frame's width is tested, not the visible area's. Screens are checked in the given
// order. The returned pointer points into the vector, so it is valid only while that vector lives
// unchanged.
const Screen* placementScreen(const std::vector<Screen>& screens)
{
    for (const Screen& screen : screens) {
        if (screen.frame.width > kPlacementScreenMinWidth)
            return &screen;
    }
    return nullptr;
}

std::optional<Point> defaultPlacement(const std::vector<Screen>& screens, const Rect& panel)
{
    const Screen* screen = placementScreen(screens);
    if (screen == nullptr)
        return std::nullopt;
    // Right edge minus the panel width minus 16. A visible area reaching 1512 with a 300-wide
    // panel gives x = 1196.
    double x = screen->visible.maxX() - panel.width - kDefaultRightMargin;
    if (x <= kDefaultMinX)
        return std::nullopt;
    double y = screen->visible.maxY() - panel.height - kDefaultTopMargin;
    // The panel is moved only when it is more than one point off on either axis, so it is not
    // placed again over rounding.
    if (std::abs(panel.x - x) > kPlacementTolerance || std::abs(panel.y - y) > kPlacementTolerance)
        return Point {x, y};
    return std::nullopt;
}

Rect dockedFrame(const std::vector<Screen>& screens)
{
    const Screen* screen = placementScreen(screens);
    Rect area = screen != nullptr ? screen->visible : kFallbackVisibleArea;
    // With the fallback area this gives {1428, 453, 76, 76}, since 1512 - 76 - 8 = 1428 and 491 -
    // 38 = 453.
    return {area.maxX() - kBubbleSide - kBubbleRightMargin, area.midY() - kBubbleSide / 2, kBubbleSide,
            kBubbleSide};
}

Point undockedOrigin(const std::vector<Screen>& screens, const Rect& restoreFrame, Size size, bool userMoved,
                     Point currentOrigin)
{
    if (userMoved)
        return clampOrigin({restoreFrame.minX(), restoreFrame.maxY() - size.height}, size, visibleFrames(screens));
    // The same corner as defaultPlacement, but without its 200 limit or its tolerance.
    if (const Screen* screen = placementScreen(screens)) {
        return {screen->visible.maxX() - size.width - kDefaultRightMargin,
                screen->visible.maxY() - size.height - kDefaultTopMargin};
    }
    return currentOrigin;
}

} // namespace veloxa::app::hud
