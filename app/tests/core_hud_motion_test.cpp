#include "core/hud/bubble_motion.hpp"
#include "core/hud/figure_geometry.hpp"
#include "core/hud/ring_geometry.hpp"
#include "core/hud/rolling_columns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace veloxa::app::hud {
namespace {

constexpr double pi = std::numbers::pi;

TEST(BubbleTargetSpeed, FromBurnAndIdleTime)
{
    struct Case {
        double burn;
        double idle;
        double expected;
    };
    const Case cases[] = {
        {2000, 10, 1.5}, {2000, 0, 1.5}, {2000, 21, 0.75}, {2000, 32, 0}, {2000, 999, 0},
        {5200, 5, 3.9},  {90000, 5, 3.9}, {0, 0, 0},       {2000, std::nan(""), 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(bubbleTargetSpeed(c.burn, c.idle), c.expected, 1e-12) << c.burn << " " << c.idle;
}

TEST(BubbleMotion, EasesUpAndDownThenRests)
{
    double now = 100;
    BubbleMotion motion(now);
    // 0.55 s toward 1.5 in steps of 0.05: about 63 % of the way.
    for (int i = 0; i < 11; ++i)
        motion.advance(now += 0.05, 2000, 0);
    EXPECT_NEAR(motion.speed(), 1.5 * (1 - std::exp(-1.0)), 1e-9);
    EXPECT_GT(motion.sweep(), kRestSweep);
    EXPECT_FALSE(motion.isAtRest(2000, 0));

    // A pause of a second counts as 0.12 s.
    double before = motion.speed();
    motion.advance(now += 1.0, 2000, 0);
    EXPECT_NEAR(motion.speed(), before + (1.5 - before) * (1 - std::exp(-0.12 / 0.55)), 1e-9);

    // Idle: the ring slows down with 1.6 s, stops below 0.01, then the tail shrinks back to rest.
    int steps = 0;
    while (!motion.isAtRest(2000, 40) && steps < 10000) {
        motion.advance(now += 1.0 / 30, 2000, 40);
        ++steps;
    }
    EXPECT_TRUE(motion.isAtRest(2000, 40));
    EXPECT_EQ(motion.speed(), 0);
    EXPECT_LT(std::abs(motion.sweep() - kRestSweep), 0.005);
    // Not at rest while there is something to chase.
    EXPECT_FALSE(motion.isAtRest(2000, 0));

    // The angle only grows and wraps below 2 pi; resetting the clock keeps it.
    double angle = motion.angle();
    EXPECT_GE(angle, -pi / 2);
    EXPECT_LE(angle, 2 * pi);
    motion.resetClock(now += 50);
    EXPECT_EQ(motion.angle(), angle);
    EXPECT_EQ(motion.speed(), 0);
    EXPECT_EQ(motion.sweep(), kRestSweep);
    EXPECT_FALSE(motion.advance(now, 0, 999)); // no time passed, nothing moves: no redraw
}

TEST(RollingColumns, RollsDigitsAndRebuildsOnNewLength)
{
    RollingColumns columns;
    EXPECT_EQ(columns.setText(QStringLiteral("1,234")), RollingColumns::Change::Rebuilt);
    ASSERT_EQ(columns.columns().size(), 5u);
    EXPECT_FALSE(columns.columns()[1].digit);
    EXPECT_EQ(columns.columns()[4].pos, 4);
    EXPECT_FALSE(columns.inFlight());
    EXPECT_EQ(columns.setText(QStringLiteral("1,234")), RollingColumns::Change::None);

    EXPECT_EQ(columns.setText(QStringLiteral("1,235")), RollingColumns::Change::Updated);
    EXPECT_TRUE(columns.inFlight());
    int steps = 0;
    while (columns.step(1.0 / 60))
        ++steps;
    EXPECT_EQ(columns.columns()[4].pos, 5); // snapped
    EXPECT_EQ(columns.columns()[3].pos, 3); // untouched
    EXPECT_NEAR(steps / 60.0, 0.73, 0.05);

    // 99,999 to 100,000: new columns shown at once.
    columns.setText(QStringLiteral("99,999"));
    EXPECT_EQ(columns.setText(QStringLiteral("100,000")), RollingColumns::Change::Rebuilt);
    EXPECT_FALSE(columns.inFlight());
    EXPECT_EQ(columns.columns()[0].pos, 1);

    // A column that changes kind at the same length is laid out anew.
    columns.setText(QStringLiteral("12"));
    EXPECT_EQ(columns.setText(QStringLiteral("1K")), RollingColumns::Change::Rebuilt);

    EXPECT_EQ(columns.setText(QString()), RollingColumns::Change::Rebuilt);
    EXPECT_TRUE(columns.columns().empty());
    EXPECT_FALSE(columns.step(0.1));
}

TEST(RollingColumns, NineToZeroRunsDownAndRetargetsWithoutAJump)
{
    RollingColumns columns;
    columns.setText(QStringLiteral("9"));
    columns.setText(QStringLiteral("0"));
    double last = 9;
    bool seen[10] = {};
    while (columns.step(1.0 / 60)) {
        double pos = columns.columns()[0].pos;
        EXPECT_LT(pos, last);
        last = pos;
        seen[static_cast<int>(std::round(pos))] = true;
    }
    for (int d = 0; d < 9; ++d)
        EXPECT_TRUE(seen[d]) << d;

    columns.setText(QStringLiteral("5"));
    columns.step(0.05);
    double midway = columns.columns()[0].pos;
    columns.setText(QStringLiteral("2"));
    EXPECT_EQ(columns.columns()[0].pos, midway);
    columns.step(0.5); // a step counts at most 0.1 s
    EXPECT_NEAR(columns.columns()[0].pos, midway + (1 - std::exp(-0.1 / 0.186)) * (2 - midway), 1e-9);
}

TEST(RollingColumns, DigitsOfEveryScriptAndStripPositions)
{
    EXPECT_EQ(digitValue(QStringLiteral("7")), 7);
    EXPECT_EQ(digitValue(QString(QChar(0x0663))), 3); // Arabic-Indic three
    EXPECT_EQ(digitValue(QString(QChar(0x2460))), 1); // circled one
    EXPECT_FALSE(digitValue(QStringLiteral(",")));
    EXPECT_FALSE(digitValue(QStringLiteral("K")));
    EXPECT_EQ(graphemes(QStringLiteral("e\u0301x")).size(), 2); // a combining mark stays with its letter

    // The band of the shown digit lies exactly in the column: its centre half a line below the column top.
    for (int d = 0; d <= 9; ++d)
        EXPECT_DOUBLE_EQ(stripTopOffset(d, 40) + stripDigitCentre(d, 40), 20) << d;
    EXPECT_DOUBLE_EQ(stripTopOffset(0, 40), -380);
    EXPECT_DOUBLE_EQ(stripTopOffset(4.5, 40), -200); // half of 4, half of 5
}

TEST(RingGeometry, PresetsOutlineAndStops)
{
    EXPECT_EQ(RingStyle {}, RingStyle::forTheme(true));
    RingStyle light = RingStyle::forTheme(false);
    EXPECT_EQ(light.coreLighten, 0.3);
    EXPECT_EQ(light.trackAlpha, 0.13);
    EXPECT_EQ(light.headWidth, 4.2);

    RibbonOutline ribbon = ribbonOutline({0, 0}, 30, 0, pi, 4, 2.3, 0, 72);
    ASSERT_EQ(ribbon.points.size(), 73u + 14u + 73u);
    EXPECT_NEAR(ribbon.capAngle, std::atan(2.0 / 30), 1e-12);
    // The tail is practically a point on the centre line; the head is the full width.
    EXPECT_NEAR(ribbon.points.front().x, 30, 1e-6);
    EXPECT_NEAR(ribbon.points.back().x, 30, 1e-6);
    EXPECT_NEAR(ribbon.points[72].x, -32, 1e-9);
    EXPECT_NEAR(ribbon.points[72 + 15].x, -28, 1e-9);
    RibbonOutline glow = ribbonOutline({0, 0}, 30, 0, pi, 7, 1.955, 0.18, 48);
    EXPECT_EQ(glow.points.size(), 49u + 14u + 49u);
    EXPECT_EQ(glow.capAngle, 0);
    EXPECT_NEAR(glow.points[48].x, -30, 1e-9); // trimmed to nothing at the head

    Rgb red {1, 0, 0};
    EXPECT_EQ(hotColour(red, -1), red);
    EXPECT_EQ(hotColour(red, 2), (Rgb {1, 1, 1}));
    std::vector<GradientStop> stops = trailStops(red, hotColour(red, 0.62), pi, 1.7, 0.1);
    ASSERT_EQ(stops.size(), 21u);
    EXPECT_DOUBLE_EQ(stops[0].colour.a, 0.1);
    EXPECT_DOUBLE_EQ(stops[18].location, 0.5);
    EXPECT_EQ(stops[18].colour.a, 1);
    EXPECT_DOUBLE_EQ(stops[19].location, 0.5005);
    EXPECT_EQ(stops[19].colour.a, 0);
    EXPECT_EQ(stops[20].location, 1);
    std::vector<GradientStop> full = trailStops(red, red, 2 * pi + 0.2, 1.7, 0.1);
    EXPECT_EQ(full[18].location, 1);
    EXPECT_EQ(full[19].location, 1);

    RingStyle tiny;
    tiny.headWidth = 0.1;
    EXPECT_EQ(bloomRadius(tiny), 4);
    EXPECT_EQ(coreRadius(tiny), 2);

    BubbleMeasures m = bubbleMeasures(76, 76, RingStyle {});
    EXPECT_DOUBLE_EQ(m.discRadius, 36);
    EXPECT_DOUBLE_EQ(m.ringRadius, 32.4);
    EXPECT_DOUBLE_EQ(m.textLimit, 46.656);
}

TEST(FigureGeometry, RunnerLegsAndRiderPose)
{
    auto legs = runnerLegs(framePhase(Gait::Run, 0));
    EXPECT_NEAR(legs[0].to.x, 9.2, 1e-12);
    EXPECT_NEAR(legs[1].to.x, 11.6, 1e-12);
    EXPECT_NEAR(legs[2].to.x, 14.8, 1e-12);
    EXPECT_NEAR(legs[3].to.x, 17.2, 1e-12);
    legs = runnerLegs(framePhase(Gait::Run, 3));
    EXPECT_NEAR(legs[0].to.x, 9.2 - 1.6, 1e-12);
    EXPECT_NEAR(legs[3].to.x, 17.2 + 1.6, 1e-12);
    EXPECT_NEAR(framePhase(Gait::Run, 12), 2 * pi, 1e-12);
    EXPECT_NEAR(framePhase(Gait::Bike, 30) - 2 * pi, framePhase(Gait::Bike, 6), 1e-12);

    RiderPose pose = riderPose(framePhase(Gait::Bike, 0));
    EXPECT_NEAR(pose.pedal1.x, 16.6, 1e-12);
    EXPECT_NEAR(pose.pedal1.y, 6, 1e-12);
    EXPECT_NEAR(pose.pedal2.x, 12.4, 1e-12);
    EXPECT_NEAR(pose.bob, 0, 1e-12);
    pose = riderPose(framePhase(Gait::Bike, 6));
    EXPECT_NEAR(pose.pedal1.x, 14.5, 1e-12);
    EXPECT_NEAR(pose.pedal1.y, 8.1, 1e-12);
    EXPECT_NEAR(pose.pedal2.y, 3.9, 1e-12);
    EXPECT_NEAR(pose.bob, 0, 1e-12);
    // Both bones keep their lengths when the leg can bend.
    auto length = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
    EXPECT_NEAR(length(pose.hip, pose.knee1), 3.4, 1e-9);
    EXPECT_NEAR(length(pose.knee1, pose.pedal1), 3.6, 1e-9);

    // A pedal at the hip or out of reach still gives a knee: clamped distance, straight leg.
    Point close = kneeFor({11, 10}, {11, 10});
    EXPECT_TRUE(std::isfinite(close.x) && std::isfinite(close.y));
    Point far = kneeFor({0, 0}, {20, 0});
    double a = (6.95 * 6.95 + 3.4 * 3.4 - 3.6 * 3.6) / (2 * 6.95);
    EXPECT_NEAR(far.x, a * 20 / 6.95, 1e-9);
    EXPECT_NEAR(far.y, -std::sqrt(3.4 * 3.4 - a * a) * 20 / 6.95, 1e-9);
}

} // namespace
} // namespace veloxa::app::hud
