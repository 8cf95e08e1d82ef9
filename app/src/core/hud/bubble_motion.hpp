#pragma once

namespace veloxa::app::hud {

// The docked bubble's ring animation: the head angle, the rotation speed (turns per second) that eases
// toward a target set by the burn and the idle time, and the tail length (a fraction of a turn) that grows
// with the speed. Times are seconds of the monotonic clock.

inline constexpr double kRestSweep = 0.3;
inline constexpr double kMaxStepSeconds = 0.12;

// clamp(1 - (idleFor - 10) / 22, 0, 1) x min(burn / 2000, 2.6) x 1.5; a factor that is not a number counts
// as 0.
double bubbleTargetSpeed(double burn, double idleFor);

class BubbleMotion {
public:
    explicit BubbleMotion(double now) : lastTick_(now) {}

    // One step at `now` with the present burn and idle time; true when the bubble must be redrawn.
    bool advance(double now, double burn, double idleFor);
    bool isAtRest(double burn, double idleFor) const;
    // The next step measures time from `now`, from rest with the short tail; the angle stays.
    void resetClock(double now);

    double angle() const { return angle_; }
    double speed() const { return speed_; }
    double sweep() const { return sweep_; }

private:
    double angle_ = -1.5707963267948966;
    double lastTick_;
    double speed_ = 0;
    double sweep_ = kRestSweep;
};

} // namespace veloxa::app::hud
