#pragma once

#include "core/hud/geometry.hpp"

#include <optional>
#include <vector>

namespace veloxa::app::hud {

// The HUD panel fits itself to its visible rows: height from the rows of its vertical stack, width from the
// stack's fitting width, top edge kept in place.

inline constexpr double kMinContentHeight = 40;
inline constexpr double kStackInsets = 26; // 14 above, 12 below
inline constexpr double kMaxPanelHeight = 340;
inline constexpr double kPanelHeightWithoutStack = 226;
inline constexpr double kHorizontalMargin = 32;
inline constexpr double kMinFullWidth = 292;
inline constexpr double kResizeTolerance = 1;

// One arranged row of the stack as the fitting sees it.
struct StackRow {
    bool hidden = false;
    bool isEstimate = false; // the estimate line, whose height is kept while it is hidden
    double fittingHeight = 0;
    double intrinsicHeight = 0;
};

// The panel height for these rows (none: the panel has no stack). Outside the compact form a hidden estimate
// line still counts.
double fittedHeight(const std::vector<StackRow>* rows, double spacing, bool compact);

// The panel width: the stack's fitting width plus the margins, rounded up, at least 292 outside the compact
// form; the current width when the target is within a point of it.
double fittedWidth(std::optional<double> stackFittingWidth, bool compact, double currentWidth);

// The new frame for the fitted height and width, keeping the top edge; nothing when both are within a point
// of the current frame.
std::optional<Rect> resizedFrame(const Rect& current, double height, double width);

} // namespace veloxa::app::hud
