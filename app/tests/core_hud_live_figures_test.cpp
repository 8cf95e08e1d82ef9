/*
 * Checks the pure helpers that turn live token figures into the HUD's motion, pacing and colour,
 * feeding fixed numbers and comparing exact outputs, with edge inputs such as zero, negatives and
 * NaN. HeatBaseline and FigureStepper keep state between calls, so their tests make calls in a
 * fixed order and check each result in turn. The other helpers are free functions checked case by
 * case.
 */
#include "core/hud/live_figures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veloxa::app::hud {
namespace {

TEST(HeatBaseline, FirstAnswerSetsTheBaselineAndLaterOnesMoveIt)
{
    HeatBaseline heat;
    // The first nonzero answer becomes the baseline, so 800 against 800 gives heat 1.
    EXPECT_DOUBLE_EQ(heat.update(800), 1.0);
    EXPECT_DOUBLE_EQ(heat.update(800), 1.0);
    EXPECT_DOUBLE_EQ(heat.baseline, 800);

    HeatBaseline idleStart;
    EXPECT_EQ(idleStart.update(0), 0);
    // After a first answer of zero, 1200 is measured against a baseline of 10: 1200 / 10 = 120.
    EXPECT_DOUBLE_EQ(idleStart.update(1200), 120.0); // baseline 10, heat not clamped
    EXPECT_DOUBLE_EQ(idleStart.baseline, 10);

    HeatBaseline one;
    EXPECT_EQ(one.update(1), 0); // the baseline is not above 1
}

TEST(Gait, BikeHysteresis)
{
    struct Case {
        bool useBike;
        double heat;
        bool expected;
    };
    // Switching on needs heat above 0.55 (0.55 stays off, 0.5501 turns on). Switching off needs
    // 0.40 or less (0.41 stays on). The gap between them stops the figure flickering between
    // gaits.
    for (Case c : {Case {false, 0.55, false}, Case {false, 0.5501, true}, Case {true, 0.41, true},
                   Case {true, 0.40, false}, Case {false, 1.0, true}, Case {true, 0.0, false}}) {
        EXPECT_EQ(nextUseBike(c.useBike, c.heat), c.expected) << c.useBike << " " << c.heat;
    }
}

TEST(FramePacing, FromTheBurnOfTenSeconds)
{
    EXPECT_EQ(frameIntervalFor(0), 0);
    EXPECT_EQ(frameIntervalFor(-5), 0);
    // The interval shrinks as the burn grows but stops at 1/6 s, as 12000 and 20000 both show; no
    // burn gives 0.
    EXPECT_DOUBLE_EQ(frameIntervalFor(3000), 1.0 / 3);
    EXPECT_DOUBLE_EQ(frameIntervalFor(12000), 1.0 / 6);
    EXPECT_DOUBLE_EQ(frameIntervalFor(20000), 1.0 / 6);
    EXPECT_LT(frameIntervalFor(1), 0.5);
    EXPECT_GT(frameIntervalFor(1), 0.4999);
}

TEST(Estimate, OnlyForARecentRecordAndABurn)
{
    // A burn of 5000 per minute over 12.4 s gives 5000 × 12.4 / 60 ≈ 1033.33; at 20 s or later, or
    // with no burn, nothing is estimated.
    EXPECT_NEAR(estimatedTokens(5000, 12.4), 1033.33, 0.01);
    EXPECT_EQ(estimatedTokens(5000, 25), 0);
    EXPECT_EQ(estimatedTokens(5000, 20), 0);
    EXPECT_EQ(estimatedTokens(0, 5), 0);
}

TEST(Extrapolation, CountsOnForAtMostTwentySeconds)
{
    // 6000 per minute over 5 + 3 = 8 s adds 800; 19 + 5 is held to 20 s and adds 2000; an age of
    // 20 already adds nothing.
    EXPECT_DOUBLE_EQ(extrapolatedTotal(100000, 6000, 5, 3), 100800);
    EXPECT_DOUBLE_EQ(extrapolatedTotal(100000, 6000, 19, 5), 102000);
    EXPECT_DOUBLE_EQ(extrapolatedTotal(100000, 6000, 20, 1), 100000);
    EXPECT_DOUBLE_EQ(extrapolatedTotal(100000, 0, 5, 3), 100000);
}

TEST(HeatSmoothing, TenPercentPerTickAndSnap)
{
    // From 0 toward 1 at steps of 0.08 s: 0.1 after one, about 0.65 after ten.
    double shown = smoothHeat(0, 1, 0.08);
    EXPECT_NEAR(shown, 0.1, 1e-12);
    for (int i = 1; i < 10; ++i)
        shown = smoothHeat(shown, 1, 0.08);
    EXPECT_NEAR(shown, 1 - std::pow(0.9, 10), 1e-12);
    int steps = 0;
    // The cap of 1000 steps keeps the test from hanging if the value never snaps to 1.
    while (shown != 1 && steps < 1000) {
        shown = smoothHeat(shown, 1, 0.08);
        ++steps;
    }
    EXPECT_EQ(shown, 1); // snapped exactly
    // dt is clamped to 1/240 .. 0.25 s.
    EXPECT_DOUBLE_EQ(smoothHeat(0, 1, 5), smoothHeat(0, 1, 0.25));
    EXPECT_DOUBLE_EQ(smoothHeat(0, 1, 0), smoothHeat(0, 1, 1.0 / 240));
}

TEST(HeatBar, ScaleAndChanges)
{
    // The scale never drops below 0.0001 and never goes above 1.
    EXPECT_EQ(barScale(0), 0.0001);
    EXPECT_EQ(barScale(-3), 0.0001);
    EXPECT_EQ(barScale(0.5), 0.5);
    EXPECT_EQ(barScale(120), 1);
    EXPECT_EQ(barRatioChange(0, -1), 0.0);
    // A change of 0.0005 is too small to report; a ratio above 1 is reported as 1.
    EXPECT_FALSE(barRatioChange(0.5005, 0.5).has_value());
    EXPECT_EQ(barRatioChange(7, 0.5), 1.0);
    // 0.3 × 512 = 153.6, which rounds to 154.
    EXPECT_EQ(heatBucket(0.3), 154);
    EXPECT_EQ(heatBucket(-0.001), -1); // -0.512 rounds away from zero
    // NaN must not land in the same bucket as full heat.
    EXPECT_NE(heatBucket(std::nan("")), heatBucket(1));
}

TEST(BurnColour, PiecewiseLinearTablesAndNaN)
{
    struct Case {
        double heat;
        bool dark;
        Rgb expected;
    };
    // Dark and light themes use different tables. Heat below 0 takes the colour for 0, and NaN
    // gives the same red in both themes.
    const Case cases[] = {
        {0.3, true, {0.69, 0.835, 0.435}},
        {1.7, true, {1.00, 0.45, 0.38}},
        {0.0, true, {0.88, 0.90, 0.94}},
        {-2, true, {0.88, 0.90, 0.94}},
        {0.15, false, {0.10, 0.60, 0.32}},
        {0.6, false, {0.85, 0.35, 0.07}},
        {1.0, false, {0.76, 0.09, 0.11}},
        {std::nan(""), true, {1.0, 0.12, 0.10}},
        {std::nan(""), false, {1.0, 0.12, 0.10}},
    };
    for (const Case& c : cases) {
        Rgb got = burnColor(c.heat, c.dark);
        EXPECT_NEAR(got.r, c.expected.r, 1e-9) << c.heat;
        EXPECT_NEAR(got.g, c.expected.g, 1e-9) << c.heat;
        EXPECT_NEAR(got.b, c.expected.b, 1e-9) << c.heat;
    }
}

TEST(BusiestAgents, LargestInputFirstTiesByIdAtMostThree)
{
    std::vector<std::array<qint64, 4>> rows {{1, 50, 0, 0}, {2, 80, 0, 0}, {3, 80, 0, 0}, {4, 10, 0, 0}};
    // Results are row indices. Rows 1 and 2 tie at 80 and are ordered by their ids 2 and 3. Row 0
    // comes third, and row 3 falls outside the limit of three.
    EXPECT_EQ(busiestAgents(rows, 3), (std::vector<int> {1, 2, 0}));
    std::vector<std::array<qint64, 4>> quiet {{5, 0, 7, 0}, {0, 0, 0, 0}, {1, 200, 0, 150}};
    EXPECT_EQ(busiestAgents(quiet, 3), (std::vector<int> {2})); // calls without input are not listed
    EXPECT_TRUE(busiestAgents({}, 3).empty());
}

TEST(FigureStepper, QuantisedByTheTickAndRestsOnFrameZero)
{
    FigureStepper stepper;
    // 1/6 s: a frame every third tick.
    EXPECT_FALSE(stepper.tick(1.0 / 6, 12));
    EXPECT_FALSE(stepper.tick(1.0 / 6, 12));
    std::optional<FigureStep> step = stepper.tick(1.0 / 6, 12);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->frame, 1);
    EXPECT_FALSE(step->resting);

    // Standing still from frame 5: frame 0 once (resting), then nothing.
    stepper.frameIdx = 5;
    step = stepper.tick(0, 12);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->frame, 0);
    EXPECT_TRUE(step->resting);
    EXPECT_FALSE(stepper.tick(0, 12));

    // From bike frame 20 to the run: the next advance shows run frame 9.
    FigureStepper switching {0, 20};
    step = switching.tick(0.05, 12);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->frame, 9);
}

} // namespace
} // namespace veloxa::app::hud
