#pragma once

#include <vector>

namespace veloxa::app::hud {

// Screen geometry as the HUD's placement reasons about it: the origin at the bottom-left corner of the first
// screen, y growing upward, lengths in device-independent pixels. Every formula of the placement, docking
// and clamping is written in these coordinates; the one conversion from Qt's top-left, y-down coordinates
// happens in the screen adapter of the widgets (ui/screen_geometry.hpp).
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    bool operator==(const Rect&) const = default;
};

// One display: its whole frame and the part that windows may use (without panels and docks).
struct Screen {
    Rect frame;
    Rect visible;
};

// The same rectangle in the other orientation: y-down with its top-left origin <-> y-up with its bottom-left
// origin, both measured against a reference height (the first screen's frame height). Its own inverse.
inline Rect flipVertically(const Rect& r, double referenceHeight)
{
    return {r.x, referenceHeight - r.y - r.height, r.width, r.height};
}

} // namespace veloxa::app::hud
