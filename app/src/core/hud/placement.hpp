#pragma once

#include "core/hud/geometry.hpp"

#include <optional>
#include <vector>

namespace veloxa::app::hud {

// Where the HUD panel stands: the default top-right place, the docked bubble at the right edge, the way
// back from it, and the clamp that keeps a window inside the screens. All in bottom-left, y-up coordinates.

inline constexpr double kPlacementScreenMinWidth = 500;
inline constexpr double kDefaultRightMargin = 16;
inline constexpr double kDefaultTopMargin = 8;
inline constexpr double kDefaultMinX = 200;
inline constexpr double kPlacementTolerance = 1;
inline constexpr double kBubbleSide = 76;
inline constexpr double kBubbleRightMargin = 8;
inline constexpr Rect kFallbackVisibleArea {0, 0, 1512, 982};

// Keeps a window origin of the given size inside the bounding rectangle of the frames (gaps between them
// included). A window wider or taller than that rectangle is aligned with its left or bottom edge. No
// frames: the origin unchanged.
Point clampOrigin(Point origin, Size size, const std::vector<Rect>& frames);

// The visible areas of all screens, in their order.
std::vector<Rect> visibleFrames(const std::vector<Screen>& screens);

// The first screen whose frame is wider than 500, the one the default place and the bubble use.
const Screen* placementScreen(const std::vector<Screen>& screens);

// The default place of a panel with the given frame: its new origin when it must move there, nothing when
// it stays (no wide screen, a place too far left, or already within a point of it).
std::optional<Point> defaultPlacement(const std::vector<Screen>& screens, const Rect& panel);

// The docked bubble's frame: 8 from the right edge of the placement screen's visible area, centred
// vertically; the fallback area stands in when no screen is wide enough.
Rect dockedFrame(const std::vector<Screen>& screens);

// The origin of the panel coming back from the bubble with the given size: the pre-docking top-left corner
// (kept inside the screens) when the user placed it, else the default corner, else where it is now.
Point undockedOrigin(const std::vector<Screen>& screens, const Rect& restoreFrame, Size size, bool userMoved,
                     Point currentOrigin);

} // namespace veloxa::app::hud
