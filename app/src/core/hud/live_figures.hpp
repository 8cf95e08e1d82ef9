#pragma once

#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

namespace veloxa::app::hud {

// The numbers behind the HUD and the status-item figure, computed from the live answers: heat against a
// slowly adapting baseline of the 60-second burn, the figure's gait and pace, the estimate of what the burn
// has added since the newest record, the counter's extrapolation between answers, the eased heat and its
// colour.

inline constexpr double kBaselineSteps = 120;       // answers; ~2 minutes at one a second
inline constexpr double kBikeOn = 0.55;             // heat above which the figure takes the bike
inline constexpr double kBikeOff = 0.40;            // heat at or below which it runs again
inline constexpr double kEstimateMaxAgeSeconds = 20;
inline constexpr double kExtrapolationCapSeconds = 20;
inline constexpr double kDisplayTickSeconds = 0.08;
inline constexpr double kHeatSnap = 0.002;
inline constexpr double kBarScaleStep = 0.001;
inline constexpr double kBarMinScale = 0.0001;
inline constexpr double kHeatColourBuckets = 512;
inline constexpr double kBarGreyHeat = 0.02;

// burn60 divided by its slow average. The first answer sets the average; every answer moves it 1/120 of the
// way. No heat while the average is 1 or less.
struct HeatBaseline {
    double baseline = -1; // negative: not set yet

    double update(qint64 burn60);
};

// Whether the figure rides the bike after this heat: on above 0.55, off at 0.40 or below.
bool nextUseBike(bool useBike, double heat);

// Seconds each figure frame stays: 1 / min(burn10 / 3000 + 2, 6); 0 (standing still) below one token.
double frameIntervalFor(qint64 burn10);

// Tokens the current burn has produced since the newest record (age seconds ago); 0 unless the age is
// below 20 s and the burn at least 1.
double estimatedTokens(qint64 burn60, double ageSeconds);

// Today's total as shown between answers: counting on at the last minute's rate for at most 20 s after the
// newest record.
double extrapolatedTotal(double lastTotal, double lastBurn60, double lastAge, double sinceAnswer);

// One step of the shown heat toward the measured heat after dt seconds (10 % of the gap per 0.08 s), snapped
// to the target once within 0.002.
double smoothHeat(double shown, double target, double dtSeconds);

// The heat bar's horizontal scale for a shown heat: the heat clamped to 0..1, never quite 0.
double barScale(double shownHeat);
// The bar ratio a shown heat asks for, when it moved more than 0.001 from the last one given.
std::optional<double> barRatioChange(double shownHeat, double lastRatio);

// The colour bucket of a shown heat: heat x 512, rounded half away from zero.
qint64 heatBucket(double shownHeat);

struct Rgb {
    double r = 0;
    double g = 0;
    double b = 0;
    bool operator==(const Rgb&) const = default;
};

// The heat colour scale: near-white (dark) or near-black (light) when cold, green, amber, orange, red when
// hot; a heat that is not a number gives (1.0, 0.12, 0.10).
Rgb burnColor(double heat, bool dark);

// The agent ids whose input today is above 0, largest input first (ties by id), at most `count`.
std::vector<int> busiestAgents(const std::vector<std::array<qint64, 4>>& todayPerAgent, std::size_t count);

// The status-item figure's frame stepping on the display tick.
struct FigureStep {
    int frame = 0;
    bool resting = false; // frame 0 of a figure standing still (gets the update dot)
};

struct FigureStepper {
    double accumulated = 0;
    int frameIdx = 0;

    // One 0.08 s tick with the pace and the current gait's frame count: the frame to show, when it changes.
    std::optional<FigureStep> tick(double frameInterval, int frameCount);
};

} // namespace veloxa::app::hud
