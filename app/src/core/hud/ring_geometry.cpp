// The burn ring's geometry and colour ramps. The ribbon's width grows from practically a point at the tail
// to its full width at the head (t^taperPower), optionally trimmed to nothing over the last part for the
// glow; the trail gradient fades in from tailAlpha and warms toward the hot head colour.

#include "core/hud/ring_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace veloxa::app::hud {

// The light preset overrides seven fields. Width, sweep, taper, fade, tail alpha, glow spread and
// track width stay at the defaults.
RingStyle RingStyle::forTheme(bool dark)
{
    if (dark)
        return RingStyle {};
    RingStyle light;
    light.coreLighten = 0.3;
    light.haloAlpha = 0.3;
    light.haloBlur = 5.5;
    light.glowAlpha = 0.12;
    light.headBloomScale = 1.7;
    light.headCoreAlpha = 0.3;
    light.trackAlpha = 0.13;
    return light;
}

RibbonOutline ribbonOutline(Point centre, double radius, double tailAngle, double sweep, double headWidth,
                            double taperPower, double headTrim, int steps)
{
    constexpr double pi = std::numbers::pi;
    constexpr int capPoints = 14;
    double hw = headWidth / 2;
    // Steps below 1 count as 1, so t = i / n never divides by zero.
    int n = std::max(steps, 1);
    auto width = [&](double t) {
        // The floor keeps the base of pow above zero, even at the tail where t is 0.
        double w = std::pow(std::max(t, 0.0001), taperPower);
        if (headTrim > 0) {
            // s runs from 1 at t = 1 - headTrim down to 0 at the head, and the smoothstep 3s² -
            // 2s³ eases the width to nothing. With headTrim 0.2 and t 0.9, s is 0.5 and so is the
            // factor.
            double s = std::clamp((1 - t) / headTrim, 0.0, 1.0);
            w *= s * s * (3 - 2 * s);
        }
        return w;
    };
    RibbonOutline outline;
    outline.points.reserve(static_cast<std::size_t>(2 * (n + 1) + capPoints));
    for (int i = 0; i <= n; ++i) {
        double t = static_cast<double>(i) / n;
        double a = tailAngle + t * sweep;
        double d = radius + hw * width(t);
        outline.points.push_back({centre.x + d * std::cos(a), centre.y + d * std::sin(a)});
    }
    double head = tailAngle + sweep;
    // The cap is a half circle of radius hw centred on the ring's centreline at the head. Its 14
    // points run from angle head + π/14 to head + π.
    Point cap {centre.x + radius * std::cos(head), centre.y + radius * std::sin(head)};
    for (int j = 1; j <= capPoints; ++j) {
        double a = head + j * pi / capPoints;
        outline.points.push_back({cap.x + hw * std::cos(a), cap.y + hw * std::sin(a)});
    }
    // The inner edge runs from head back to tail, so the outer edge, the cap and this edge form
    // one closed loop.
    for (int i = n; i >= 0; --i) {
        double t = static_cast<double>(i) / n;
        double a = tailAngle + t * sweep;
        double d = radius - hw * width(t);
        outline.points.push_back({centre.x + d * std::cos(a), centre.y + d * std::sin(a)});
    }
    if (headTrim > 0)
        outline.capAngle = 0;
    else
        outline.capAngle = hw > 0 ? std::atan(hw / radius) : 0;
    return outline;
}

Rgb blend(Rgb c, Rgb to, double f)
{
    f = std::clamp(f, 0.0, 1.0);
    return {c.r + (to.r - c.r) * f, c.g + (to.g - c.g) * f, c.b + (to.b - c.b) * f};
}

Rgb hotColour(Rgb base, double coreLighten)
{
    // With the dark preset's 0.62, the head lies 62% of the way to white.
    return blend(base, {1, 1, 1}, coreLighten);
}

std::vector<GradientStop> trailStops(Rgb colour, Rgb hot, double extent, double fadePower, double tailAlpha)
{
    constexpr int trailCount = 18;
    // The trail's share of a full turn, at most 1. The default 260° sweep gives about 0.722.
    double e = std::min(extent / (2 * std::numbers::pi), 1.0);
    std::vector<GradientStop> stops;
    stops.reserve(trailCount + 3);
    for (int i = 0; i < trailCount; ++i) {
        double u = static_cast<double>(i) / trailCount;
        // The warming reaches at most 0.8 · (17/18)^2.6, so the full hot colour appears only at
        // the head stop.
        Rgb c = blend(colour, hot, 0.8 * std::pow(u, 2.6));
        // Alpha rises from tailAlpha toward 1. With tailAlpha 0.1, fadePower 1.7 and u 0.5, it is
        // about 0.1 + 0.9 · 0.308 ≈ 0.38.
        double alpha = tailAlpha + (1 - tailAlpha) * std::pow(u, fadePower);
        stops.push_back({e * u, {c.r, c.g, c.b, alpha}});
    }
    stops.push_back({e, {hot.r, hot.g, hot.b, 1}});
    // Dropping to transparent 0.0005 after the head cuts the trail sharply instead of fading past
    // it. The min keeps the location at most 1.
    stops.push_back({std::min(e + 0.0005, 1.0), {colour.r, colour.g, colour.b, 0}});
    stops.push_back({1, {colour.r, colour.g, colour.b, 0}});
    return stops;
}

std::vector<GradientStop> bloomStops(Rgb colour, Rgb hot, double headCoreAlpha)
{
    return {{0, {hot.r, hot.g, hot.b, headCoreAlpha}},
            {0.38, {colour.r, colour.g, colour.b, headCoreAlpha * 0.55}},
            {1, {colour.r, colour.g, colour.b, 0}}};
}

std::vector<GradientStop> coreStops(Rgb hot)
{
    return {{0, {hot.r, hot.g, hot.b, 0.9}}, {0.45, {hot.r, hot.g, hot.b, 0.35}}, {1, {hot.r, hot.g, hot.b, 0}}};
}

double bloomRadius(const RingStyle& style)
{
    // Defaults give 4.2 · 1.9 = 7.98; the radius is never below 4.
    return std::max(style.headWidth * style.headBloomScale, 4.0);
}

double coreRadius(const RingStyle& style)
{
    // Defaults give 4.2 · 0.78 ≈ 3.28; the radius is never below 2.
    return std::max(style.headWidth * 0.78, 2.0);
}

BubbleMeasures bubbleMeasures(double width, double height, const RingStyle& style)
{
    BubbleMeasures m;
    m.centre = {width / 2, height / 2};
    // For a 76 × 76 bubble with the default style: disc 36, ring 36 - 2.1 - 1.5 = 32.4, text limit
    // about 46.7.
    m.discRadius = std::min(width, height) * 0.5 - 2;
    m.ringRadius = m.discRadius - style.headWidth * 0.5 - 1.5;
    m.textLimit = 2 * m.ringRadius * 0.72;
    return m;
}

} // namespace veloxa::app::hud
