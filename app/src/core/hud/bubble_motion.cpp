// The bubble's ring speeds up with time constant 0.55 s and slows down with 1.6 s, stops once it is
// slower than 0.01 turns per second with nothing to chase, and lets its tail follow the speed with 1.1 s.
// A step counts at most 0.12 s, so a stall never makes the ring jump.

#include "core/hud/bubble_motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace veloxa::app::hud {

double bubbleTargetSpeed(double burn, double idleFor)
{
    double activity = 1.0 - (idleFor - 10.0) / 22.0;
    // Written so that a value that is not a number (or not at least 0) falls to 0.
    if (!(activity >= 0))
        activity = 0;
    else if (!(activity < 1))
        activity = 1;
    double rate = std::min(burn / 2000.0, 2.6) * 1.5;
    double target = activity * rate;
    return std::isnan(target) ? 0 : target;
}

bool BubbleMotion::advance(double now, double burn, double idleFor)
{
    double dt = now - lastTick_;
    lastTick_ = now;
    dt = dt > 0 ? std::min(dt, kMaxStepSeconds) : 0;

    double target = bubbleTargetSpeed(burn, idleFor);
    double tau = speed_ < target ? 0.55 : 1.6;
    speed_ += (target - speed_) * (1.0 - std::exp(-dt / tau));
    if (speed_ < 0.01 && target <= 0)
        speed_ = 0;

    double sweepBefore = sweep_;
    constexpr double fullTurn = 2 * std::numbers::pi;
    angle_ += dt * speed_ * fullTurn;
    if (angle_ > fullTurn)
        angle_ -= fullTurn;

    double tailTarget = kRestSweep + 0.38 * std::min(speed_ / 3.2, 1.0);
    sweep_ += (1.0 - std::exp(-dt / 1.1)) * (tailTarget - sweep_);

    return speed_ > 0 || std::abs(sweepBefore - kRestSweep) > 0.0005;
}

bool BubbleMotion::isAtRest(double burn, double idleFor) const
{
    return speed_ == 0 && std::abs(sweep_ - kRestSweep) < 0.005 && bubbleTargetSpeed(burn, idleFor) == 0;
}

void BubbleMotion::resetClock(double now)
{
    lastTick_ = now;
    speed_ = 0;
    sweep_ = kRestSweep;
}

} // namespace veloxa::app::hud
