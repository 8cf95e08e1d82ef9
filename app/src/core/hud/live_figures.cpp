// Heat, gait, pace, estimate, extrapolation, smoothing and the heat colour of the HUD. These are pure
// functions of the live answers and the elapsed time; the HUD calls them once a second and on every
// display tick and writes their results to its views only when they change.

#include "core/hud/live_figures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veloxa::app::hud {

double HeatBaseline::update(qint64 burn60)
{
    double b = static_cast<double>(burn60);
    // The first answer seeds the average with itself, so its heat is 1 whenever the burn is above
    // 1. Later, with a baseline of 600 and a burn of 1200, the baseline becomes 605 and the heat
    // about 1.98.
    if (baseline < 0)
        baseline = b;
    baseline += (b - baseline) / kBaselineSteps;
    return baseline > 1 ? b / baseline : 0;
}

bool nextUseBike(bool useBike, double heat)
{
    // Hysteresis: a heat between 0.40 and 0.55 keeps the current gait, so a heat hovering near one
    // threshold does not flip the figure every answer.
    return useBike ? heat > kBikeOff : heat > kBikeOn;
}

double frameIntervalFor(qint64 burn10)
{
    if (burn10 < 1)
        return 0;
    // A burn10 of 3000 gives 3 frames a second (0.333 s per frame). Burns of 12000 or more reach
    // the cap of 6 (0.167 s).
    return 1.0 / std::min(static_cast<double>(burn10) / 3000.0 + 2.0, 6.0);
}

double estimatedTokens(qint64 burn60, double ageSeconds)
{
    if (ageSeconds < kEstimateMaxAgeSeconds && burn60 >= 1)
        return static_cast<double>(burn60) / 60.0 * ageSeconds;
    return 0;
}

double extrapolatedTotal(double lastTotal, double lastBurn60, double lastAge, double sinceAnswer)
{
    // Extrapolates only from an answer whose newest record was under 20 s old. The added time is
    // capped at 20 s in total: lastAge 15 plus 10 s since the answer counts as 20 s.
    if (lastBurn60 > 0 && lastAge < kExtrapolationCapSeconds)
        return lastTotal + lastBurn60 / 60.0 * std::min(lastAge + sinceAnswer, kExtrapolationCapSeconds);
    return lastTotal;
}

double smoothHeat(double shown, double target, double dtSeconds)
{
    // The clamp bounds one step's pull, so a stalled tick cannot snap the heat. At dt 0.08, k is
    // 0.1; at the 0.25 cap, k is about 0.28.
    double dt = std::clamp(dtSeconds, 1.0 / 240.0, 0.25);
    double k = 1.0 - std::pow(0.9, dt / kDisplayTickSeconds);
    shown += k * (target - shown);
    if (std::abs(target - shown) < kHeatSnap)
        shown = target;
    return shown;
}

double barScale(double shownHeat)
{
    return std::max(std::clamp(shownHeat, 0.0, 1.0), kBarMinScale);
}

std::optional<double> barRatioChange(double shownHeat, double lastRatio)
{
    double g = std::clamp(shownHeat, 0.0, 1.0);
    if (std::abs(g - lastRatio) > kBarScaleStep)
        return g;
    return std::nullopt;
}

qint64 heatBucket(double shownHeat)
{
    // A heat of 0.5 gives bucket 256. The checks below keep the cast in range, because converting
    // NaN or an out-of-range double to an integer is undefined.
    double scaled = std::round(shownHeat * kHeatColourBuckets);
    // A heat that is not finite (or absurdly large) falls into the outermost buckets.
    if (std::isnan(scaled))
        return std::numeric_limits<qint64>::max();
    if (scaled >= 9.0e18)
        return std::numeric_limits<qint64>::max() - 1;
    if (scaled <= -9.0e18)
        return std::numeric_limits<qint64>::min() + 1;
    return static_cast<qint64>(scaled);
}

namespace {

struct ColourStop {
    double heat;
    Rgb colour;
};

constexpr ColourStop kDarkStops[] = {
    {0.00, {0.88, 0.90, 0.94}}, {0.15, {0.38, 0.95, 0.62}}, {0.45, {1.00, 0.72, 0.25}},
    {0.75, {1.00, 0.52, 0.32}}, {1.00, {1.00, 0.45, 0.38}},
};
constexpr ColourStop kLightStops[] = {
    {0.00, {0.16, 0.18, 0.22}}, {0.15, {0.10, 0.60, 0.32}}, {0.45, {0.86, 0.46, 0.03}},
    {0.75, {0.84, 0.24, 0.11}}, {1.00, {0.76, 0.09, 0.11}},
};
constexpr Rgb kNotANumberColour {1.0, 0.12, 0.10};

} // namespace

Rgb burnColor(double heat, bool dark)
{
    const ColourStop* stops = dark ? kDarkStops : kLightStops;
    constexpr int count = 5;
    // The count of 5 matches both stop tables, and both start at heat 0 and end at heat 1.
    if (std::isnan(heat))
        return kNotANumberColour;
    double x = std::clamp(heat, 0.0, 1.0);
    if (x <= stops[0].heat)
        return stops[0].colour;
    for (int i = 1; i < count; ++i) {
        if (x <= stops[i].heat) {
            const ColourStop& a = stops[i - 1];
            const ColourStop& b = stops[i];
            // Interpolates linearly between the neighbouring stops. For example, dark heat 0.3
            // lies halfway from 0.15 to 0.45 and gives (0.69, 0.835, 0.435).
            double f = (x - a.heat) / (b.heat - a.heat);
            return {a.colour.r + (b.colour.r - a.colour.r) * f, a.colour.g + (b.colour.g - a.colour.g) * f,
                    a.colour.b + (b.colour.b - a.colour.b) * f};
        }
    }
    return stops[count - 1].colour;
}

std::vector<int> busiestAgents(const std::vector<std::array<qint64, 4>>& todayPerAgent, std::size_t count)
{
    std::vector<int> ids;
    for (std::size_t id = 0; id < todayPerAgent.size(); ++id) {
        // Column 1 is today's input; agents with no input are left out.
        if (todayPerAgent[id][1] > 0)
            ids.push_back(static_cast<int>(id));
    }
    // The ids were pushed in ascending order, so the stable sort keeps equal inputs ordered by id.
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
        return todayPerAgent[static_cast<std::size_t>(a)][1] > todayPerAgent[static_cast<std::size_t>(b)][1];
    });
    if (ids.size() > count)
        ids.resize(count);
    return ids;
}

std::optional<FigureStep> FigureStepper::tick(double frameInterval, int frameCount)
{
    if (frameCount <= 0)
        return std::nullopt;
    // Each call adds one display tick, and the accumulator resets on advance, dropping any
    // remainder. With an interval of 0.25, the fourth tick (0.32 s) moves to the next frame.
    if (frameInterval > 0) {
        accumulated += kDisplayTickSeconds;
        if (accumulated < frameInterval)
            return std::nullopt;
        accumulated = 0;
        frameIdx = (frameIdx + 1) % frameCount;
        return FigureStep {frameIdx, false};
    }
    // When the figure stops, it returns to frame 0 once and is marked resting. If it stops while
    // already on frame 0, no resting step is reported.
    if (frameIdx != 0) {
        frameIdx = 0;
        return FigureStep {0, true};
    }
    return std::nullopt;
}

} // namespace veloxa::app::hud
