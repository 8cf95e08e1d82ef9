#include "core/hud/placement.hpp"
#include "core/hud/sizing.hpp"

#include <gtest/gtest.h>

namespace veloxa::app::hud {
namespace {

// A laptop screen with a 25-point menu bar on top, and a taller screen to its right.
const Screen kLaptop {{0, 0, 1512, 982}, {0, 0, 1512, 957}};
const Screen kTallRight {{1512, -200, 1080, 1920}, {1512, -200, 1080, 1895}};

TEST(ClampOrigin, KeepsWindowsInsideTheBoundingRectangle)
{
    const std::vector<Rect> one {kLaptop.visible};
    struct Case {
        Point origin;
        Size size;
        Point expected;
    };
    const Case cases[] = {
        {{100, 100}, {292, 226}, {100, 100}},
        {{-50, 900}, {292, 226}, {0, 731}},
        {{1400, -20}, {292, 226}, {1220, 0}},
        {{300, 300}, {2000, 1200}, {0, 0}}, // larger than the rectangle: left and bottom edges
    };
    for (const Case& c : cases)
        EXPECT_EQ(clampOrigin(c.origin, c.size, one), c.expected) << c.origin.x << "," << c.origin.y;

    EXPECT_EQ(clampOrigin({-999, 5000}, {10, 10}, {}), (Point {-999, 5000}));

    // Two displays of different heights: the bounding rectangle includes the corner covered by neither.
    const std::vector<Rect> two {kLaptop.visible, kTallRight.visible};
    EXPECT_EQ(clampOrigin({100, 1400}, {292, 226}, two), (Point {100, 1400}));
    EXPECT_EQ(clampOrigin({3000, -500}, {292, 226}, two), (Point {2300, -200}));
}

TEST(DefaultPlacement, TopRightOfTheFirstWideScreen)
{
    const std::vector<Screen> screens {Screen {{0, 0, 400, 300}, {0, 0, 400, 300}}, kLaptop};
    // 1512 - 292 - 16 = 1204; 957 - 226 - 8 = 723.
    EXPECT_EQ(defaultPlacement(screens, {0, 0, 292, 226}), (Point {1204, 723}));
    EXPECT_FALSE(defaultPlacement(screens, {1204.9, 722.1, 292, 226}));  // within a point
    EXPECT_EQ(defaultPlacement(screens, {1204, 721.9, 292, 226}), (Point {1204, 723}));

    const Screen narrowVisible {{0, 0, 600, 800}, {0, 0, 500, 780}}; // 500 - 292 - 16 = 192 <= 200
    EXPECT_FALSE(defaultPlacement({narrowVisible}, {0, 0, 292, 226}));
    EXPECT_FALSE(defaultPlacement({Screen {{0, 0, 500, 900}, {0, 0, 500, 900}}}, {0, 0, 292, 226}));
    EXPECT_FALSE(defaultPlacement({}, {0, 0, 292, 226}));
}

TEST(Docking, BubbleAtTheRightEdgeAndTheWayBack)
{
    EXPECT_EQ(dockedFrame({kLaptop}), (Rect {1428, 440.5, 76, 76}));
    EXPECT_EQ(dockedFrame({}), (Rect {1428, 453, 76, 76})); // the fallback area

    // Back from the bubble: the user-placed panel keeps its former top-left corner with its new height.
    const Rect restore {300, 400, 292, 226};
    EXPECT_EQ(undockedOrigin({kLaptop}, restore, {292, 120}, true, {1428, 440}), (Point {300, 506}));
    // Kept inside the screens.
    EXPECT_EQ(undockedOrigin({kLaptop}, {1400, 900, 292, 226}, {292, 226}, true, {0, 0}), (Point {1220, 731}));
    // Default corner, else where it is.
    EXPECT_EQ(undockedOrigin({kLaptop}, restore, {292, 120}, false, {1428, 440}), (Point {1204, 829}));
    EXPECT_EQ(undockedOrigin({}, restore, {292, 120}, false, {1428, 440}), (Point {1428, 440}));
}

TEST(Sizing, HeightFromTheCountedRows)
{
    auto rows = [](std::initializer_list<StackRow> list) { return std::vector<StackRow>(list); };
    std::vector<StackRow> small = rows({{false, false, 20, 0}});
    EXPECT_EQ(fittedHeight(&small, 5, false), 66);
    std::vector<StackRow> tall = rows({{false, false, 200, 0}, {false, false, 200, 0}});
    EXPECT_EQ(fittedHeight(&tall, 5, false), 340);
    std::vector<StackRow> none;
    EXPECT_EQ(fittedHeight(&none, 5, false), 66);
    EXPECT_EQ(fittedHeight(nullptr, 5, false), 226);

    // The hidden estimate line counts outside the compact form (its height and one spacing); the hidden
    // rank line never does; the larger of fitting and intrinsic height is taken.
    std::vector<StackRow> withEstimate = rows({{false, false, 30, 40}, {true, true, 16, 0}, {true, false, 16, 0}});
    EXPECT_EQ(fittedHeight(&withEstimate, 5, false), 40 + 5 + 16 + 26);
    EXPECT_EQ(fittedHeight(&withEstimate, 5, true), 40 + 26);
}

TEST(Sizing, WidthAndTheFrameKeepTheTopEdge)
{
    EXPECT_EQ(fittedWidth(100.2, true, 292), 133);    // compact: narrows to the content
    EXPECT_EQ(fittedWidth(100.2, false, 292), 292);   // never below 292 outside it
    EXPECT_EQ(fittedWidth(300, false, 292), 332);
    EXPECT_EQ(fittedWidth(100, true, 132.5), 132.5);  // within a point: unchanged
    EXPECT_EQ(fittedWidth(std::nullopt, true, 292), 32);

    const Rect frame {100, 500, 292, 226};
    EXPECT_FALSE(resizedFrame(frame, 226.5, 292.5));
    EXPECT_EQ(resizedFrame(frame, 126, 292), (Rect {100, 600, 292, 126}));
}

} // namespace
} // namespace veloxa::app::hud
