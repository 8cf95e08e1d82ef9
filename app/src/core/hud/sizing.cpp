// Fitting the HUD panel to its rows: the height sums the counted rows with the stack's spacing between
// them (clamped to 40..340 before and after the insets), the width follows the stack's fitting width. A
// change within one point is left alone, so the panel does not twitch from rounding.

#include "core/hud/sizing.hpp"

#include <algorithm>
#include <cmath>

namespace veloxa::app::hud {

double fittedHeight(const std::vector<StackRow>* rows, double spacing, bool compact)
{
    if (rows == nullptr)
        return kPanelHeightWithoutStack;
    double sum = 0;
    bool first = true;
    for (const StackRow& row : *rows) {
        bool counts = !row.hidden || (row.isEstimate && !compact);
        if (!counts)
            continue;
        if (!first)
            sum += spacing;
        first = false;
        sum += std::max(row.fittingHeight, row.intrinsicHeight);
    }
    return std::min(std::max(sum, kMinContentHeight) + kStackInsets, kMaxPanelHeight);
}

double fittedWidth(std::optional<double> stackFittingWidth, bool compact, double currentWidth)
{
    double fitting = stackFittingWidth.value_or(0) + kHorizontalMargin;
    double target = std::max(compact ? 0.0 : kMinFullWidth, std::ceil(fitting));
    return std::abs(target - currentWidth) > kResizeTolerance ? target : currentWidth;
}

std::optional<Rect> resizedFrame(const Rect& current, double height, double width)
{
    if (std::abs(current.height - height) <= kResizeTolerance && std::abs(current.width - width) <= kResizeTolerance)
        return std::nullopt;
    return Rect {current.x, current.y + (current.height - height), width, height};
}

} // namespace veloxa::app::hud
