// Leg positions of the status-item figure. The runner's feet swing on a sine; the rider's legs are solved
// by two-bone inverse kinematics from the hip to each pedal of a crank of radius 2.1.

#include "core/hud/figure_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace veloxa::app::hud {

namespace {
constexpr double kThigh = 3.4;
constexpr double kShin = 3.6;
constexpr Point kCrankCentre {14.5, 6};
constexpr double kCrankRadius = 2.1;
} // namespace

int frameCount(Gait gait)
{
    return gait == Gait::Bike ? kBikeFrames : kRunFrames;
}

double framePhase(Gait gait, int index)
{
    return static_cast<double>(index) / frameCount(gait) * 2 * std::numbers::pi;
}

std::array<Segment, 4> runnerLegs(double phase)
{
    double s = 1.6 * std::sin(phase + std::numbers::pi);
    double t = 1.6 * std::sin(phase);
    return {{{{9.2, 6.2}, {9.2 + s, 1.4}},
             {{11.6, 6.2}, {11.6 + s, 1.4}},
             {{14.8, 6.2}, {14.8 + t, 1.4}},
             {{17.2, 6.2}, {17.2 + t, 1.4}}}};
}

Point kneeFor(Point hip, Point pedal)
{
    double dx = pedal.x - hip.x;
    double dy = pedal.y - hip.y;
    double d = std::clamp(std::sqrt(dx * dx + dy * dy), 0.3, 6.95);
    double a = (d * d + kThigh * kThigh - kShin * kShin) / (2 * d);
    double h2 = kThigh * kThigh - a * a;
    double h = h2 <= 0 ? 0 : std::sqrt(h2);
    return {hip.x + (a * dx + h * dy) / d, hip.y + (a * dy - h * dx) / d};
}

RiderPose riderPose(double phase)
{
    RiderPose pose;
    pose.bob = 0.22 * std::sin(2 * phase);
    pose.hip = {11, 10.2 + pose.bob};
    pose.pedal1 = {kCrankCentre.x + kCrankRadius * std::cos(phase), kCrankCentre.y + kCrankRadius * std::sin(phase)};
    double opposite = phase + std::numbers::pi;
    pose.pedal2 = {kCrankCentre.x + kCrankRadius * std::cos(opposite),
                   kCrankCentre.y + kCrankRadius * std::sin(opposite)};
    pose.knee1 = kneeFor(pose.hip, pose.pedal1);
    pose.knee2 = kneeFor(pose.hip, pose.pedal2);
    return pose;
}

} // namespace veloxa::app::hud
