#pragma once

#include "core/hud/geometry.hpp"

#include <array>

namespace veloxa::app::hud {

// The status-item figure's moving parts: the runner's four legs and the rider's bob, pedals and knees, for
// a phase in radians. Coordinates are points of the 30 x 16 image, origin bottom left, y up, facing right.

enum class Gait { Run, Bike };

inline constexpr int kRunFrames = 12;
inline constexpr int kBikeFrames = 24;
inline constexpr double kFigureWidth = 30;
inline constexpr double kFigureHeight = 16;

int frameCount(Gait gait);
// The phase of frame `index`: index / frames x 2 pi (so it wraps every `frames` indices).
double framePhase(Gait gait, int index);

struct Segment {
    Point from;
    Point to;
};

// Hind pair, then front pair; the pairs swing 1.6 points to either side in opposite phase.
std::array<Segment, 4> runnerLegs(double phase);

struct RiderPose {
    double bob = 0;
    Point hip;
    Point pedal1;
    Point pedal2;
    Point knee1;
    Point knee2;
};

// The knee of a leg of thigh 3.4 and shin 3.6 from the hip to the pedal; the distance is clamped to
// 0.3..6.95 first and a leg that cannot bend is straight.
Point kneeFor(Point hip, Point pedal);

RiderPose riderPose(double phase);

} // namespace veloxa::app::hud
