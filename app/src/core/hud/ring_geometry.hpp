#pragma once

#include "core/hud/geometry.hpp"
#include "core/hud/live_figures.hpp"

#include <vector>

namespace veloxa::app::hud {

// The burn ring's shapes and colour ramps, free of any painter: the tapered ribbon's outline, the trail
// gradient's stops along a full turn, and the two presets. Angles are radians growing counter-clockwise
// with y up, as the ring is drawn.

struct RingStyle {
    double headWidth = 4.2;
    double sweep = 4.537856055185257; // 260 degrees
    double taperPower = 2.3;
    double fadePower = 1.7;
    double tailAlpha = 0.1;
    double coreLighten = 0.62;
    double haloAlpha = 0.5;
    double haloBlur = 6.5;
    double glowSpread = 1.75;
    double glowAlpha = 0.22;
    double headBloomScale = 1.9;
    double headCoreAlpha = 0.55;
    double trackAlpha = 0.1;
    double trackWidth = 3.5;

    // The dark preset for true (the default-constructed style), the light one for false.
    static RingStyle forTheme(bool dark);
    bool operator==(const RingStyle&) const = default;
};

struct Rgba {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 1;
};

struct GradientStop {
    double location = 0;
    Rgba colour;
};

// The ribbon from its tail to a rounded head: the outer edge (steps + 1 points), a half-circle cap of 14
// points ahead of the head, the inner edge back (steps + 1 points). capAngle is how far the cap reaches past
// the head (0 when the head is trimmed).
struct RibbonOutline {
    std::vector<Point> points;
    double capAngle = 0;
};

RibbonOutline ribbonOutline(Point centre, double radius, double tailAngle, double sweep, double headWidth,
                            double taperPower, double headTrim, int steps);

// c blended toward `to` by the fraction f clamped to 0..1.
Rgb blend(Rgb c, Rgb to, double f);

// The head colour: the base colour blended toward white by coreLighten.
Rgb hotColour(Rgb base, double coreLighten);

// The 21 stops of the trail: 18 from the faint tail to near the head, the hot head, then transparent for
// the rest of the turn. Locations are fractions of a full turn from the tail angle.
std::vector<GradientStop> trailStops(Rgb colour, Rgb hot, double extent, double fadePower, double tailAlpha);

// The head's bloom and core: three stops each, and their radii.
std::vector<GradientStop> bloomStops(Rgb colour, Rgb hot, double headCoreAlpha);
std::vector<GradientStop> coreStops(Rgb hot);
double bloomRadius(const RingStyle& style);
double coreRadius(const RingStyle& style);

// The bubble's measures for its bounds: the disc radius, the ring radius and the width limit of its number.
struct BubbleMeasures {
    Point centre;
    double discRadius = 0;
    double ringRadius = 0;
    double textLimit = 0;
};
BubbleMeasures bubbleMeasures(double width, double height, const RingStyle& style);

} // namespace veloxa::app::hud
