#include "core/hud/figure_geometry.hpp"
#include "core/hud/ring_geometry.hpp"
#include "ui/drag_through_view.hpp"
#include "ui/hud_paint.hpp"
#include "ui/radial_hud_view.hpp"
#include "ui/ring_renderer.hpp"
#include "ui/rolling_number_view.hpp"
#include "ui/screen_geometry.hpp"
#include "ui/status_figure.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

namespace veloxa::app {
namespace {

constexpr double pi = std::numbers::pi;

// The ring drawn on black, centre (100, 100), radius 60, head pointing along +x in y-up coordinates.
QImage ringImage(bool dark, double headAngle)
{
    QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    flipToYUp(painter, 200);
    RingRenderer::draw(painter, {100, 100}, 60, headAngle, QColor::fromRgbF(1.0f, 0.45f, 0.38f),
                       hud::RingStyle::forTheme(dark), dark, false);
    return image;
}

// The pixel on the ring's centre line at a y-up angle.
QRgb onRing(const QImage& image, double angle)
{
    int x = static_cast<int>(std::lround(100 + 60 * std::cos(angle)));
    int y = static_cast<int>(std::lround(200 - (100 + 60 * std::sin(angle))));
    return image.pixel(x, y);
}

int brightness(QRgb p)
{
    return qRed(p) + qGreen(p) + qBlue(p);
}

TEST(RingRenderer, RunsCounterClockwiseFromTheFaintTailToTheBrightHead)
{
    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Head at 0, 260 degrees of tail: the ribbon covers 100..360 degrees, the gap 0..100.
        QImage image = ringImage(dark, 0);
        EXPECT_LT(brightness(onRing(image, 50 * pi / 180)), 30);
        int nearTail = brightness(onRing(image, 115 * pi / 180));
        int middle = brightness(onRing(image, 230 * pi / 180));
        int nearHead = brightness(onRing(image, 350 * pi / 180));
        EXPECT_LT(nearTail, middle);
        EXPECT_LT(middle, nearHead);

        // The lightest point of the ring lies close to the head.
        double best = 0;
        int bestValue = -1;
        for (int degree = 0; degree < 360; ++degree) {
            int value = brightness(onRing(image, degree * pi / 180));
            if (value > bestValue) {
                bestValue = value;
                best = degree;
            }
        }
        double fromHead = std::min(best, 360 - best);
        EXPECT_LE(fromHead, 15) << best;
    }
    // Turning the head turns the picture: at 90 degrees the gap is 90..190.
    QImage turned = ringImage(true, pi / 2);
    EXPECT_LT(brightness(onRing(turned, 140 * pi / 180)), 30);
    EXPECT_GT(brightness(onRing(turned, 80 * pi / 180)), 200);
}

TEST(RingRenderer, TrackOnlyWhenAsked)
{
    QImage with(200, 200, QImage::Format_ARGB32_Premultiplied);
    with.fill(Qt::black);
    {
        QPainter painter(&with);
        flipToYUp(painter, 200);
        RingRenderer::draw(painter, {100, 100}, 60, 0, Qt::red, hud::RingStyle {}, true, true);
    }
    QImage without = ringImage(true, 0);
    // In the gap only the track shows.
    EXPECT_GT(brightness(onRing(with, 50 * pi / 180)), brightness(onRing(without, 50 * pi / 180)));
}

QImage render(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(RadialHUDView, NumberIsCentredAndShrinksToFit)
{
    RadialHUDView bubble;
    bubble.resize(76, 76);
    bubble.setColor(Qt::white);
    bubble.setText(QStringLiteral("888"));
    EXPECT_EQ(bubble.fittedTextSize(), 12.5);
    QImage image = render(bubble);
    int minX = 999, maxX = -1, minY = 999, maxY = -1;
    for (int y = 0; y < 76; ++y) {
        for (int x = 0; x < 76; ++x) {
            if (std::hypot(x + 0.5 - 38, y + 0.5 - 38) > 21 || brightness(image.pixel(x, y)) < 400)
                continue;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    }
    ASSERT_GE(maxX, 0);
    EXPECT_NEAR((minX + maxX + 1) / 2.0, 38, 1.5);
    EXPECT_NEAR((minY + maxY + 1) / 2.0, 38, 2.0);

    bubble.setText(QStringLiteral("123456789012"));
    double size = bubble.fittedTextSize();
    EXPECT_LT(size, 12.5);
    EXPECT_GE(size, 8);
    EXPECT_EQ(std::fmod(size, 0.5), 0);
    bubble.setText(QStringLiteral("1234567890123456789012345678901234567890"));
    EXPECT_EQ(bubble.fittedTextSize(), 8);
}

TEST(RadialHUDView, RedrawRulesAndHandlers)
{
    double now = 10;
    RadialHUDView bubble(nullptr, [&] { return now; });
    int base = bubble.redrawRequests();
    bubble.setText(QStringLiteral("0"));
    bubble.setDark(true);
    EXPECT_EQ(bubble.redrawRequests(), base);
    bubble.setColor(Qt::white);
    bubble.setColor(Qt::white);
    EXPECT_EQ(bubble.redrawRequests(), base + 2);

    EXPECT_TRUE(bubble.isAtRest());
    bubble.setBurn(2000);
    bubble.setIdleFor(0);
    EXPECT_FALSE(bubble.isAtRest());
    now += 0.05;
    bubble.advance();
    EXPECT_GT(bubble.motion().speed(), 0);

    EXPECT_EQ(bubble.contextMenu(), nullptr);
    int clicks = 0;
    bubble.onClick = [&] { ++clicks; };
    bubble.click();
    EXPECT_EQ(clicks, 1);
}

// A secondary click on either HUD view opens the handler's menu there; with no handler the event is left
// unhandled.
template <typename View>
void expectContextMenuOpens()
{
    View view;
    QContextMenuEvent unhandled(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(&view, &unhandled);
    EXPECT_FALSE(unhandled.isAccepted());

    int shown = 0;
    view.menuHandler = [&shown] {
        auto menu = std::make_unique<QMenu>();
        menu->addAction(QStringLiteral("x"));
        QMenu* opened = menu.get();
        QObject::connect(opened, &QMenu::aboutToShow, opened, [&shown, opened] {
            ++shown;
            QTimer::singleShot(0, opened, &QMenu::close);
        });
        return menu;
    };
    QContextMenuEvent handled(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(&view, &handled);
    EXPECT_TRUE(handled.isAccepted());
    EXPECT_EQ(shown, 1);
}

TEST(HudViews, SecondaryClickOpensTheHandlersMenu)
{
    expectContextMenuOpens<RadialHUDView>();
    expectContextMenuOpens<DragThroughView>();
}

// Rows of the column between y0 and y1 that hold ink.
bool inkIn(const QImage& image, int x0, int x1, int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (brightness(image.pixel(x, y)) > 300)
                return true;
        }
    }
    return false;
}

TEST(RollingNumberView, DigitsRestOnTheirValuesAndRollThroughTheStrip)
{
    double now = 50;
    RollingNumberView view(nullptr, [&] { return now; });
    view.setTextColor(Qt::white);
    view.setText(QStringLiteral("1,234"));
    view.resize(view.sizeHint());
    EXPECT_FALSE(view.rolling());
    ASSERT_EQ(view.columns().columns().size(), 5u);
    const double line = view.lineHeight();
    EXPECT_EQ(view.sizeHint().height(), static_cast<int>(std::ceil(line)));

    double digit = view.widthOf(QStringLiteral("0"));
    double comma = view.widthOf(QStringLiteral(","));
    int x0 = static_cast<int>(std::ceil(3 * digit + comma)) + 1;
    int x1 = static_cast<int>(4 * digit + comma) - 1;
    int mid = static_cast<int>(line / 2);
    QImage resting = render(view);
    EXPECT_TRUE(inkIn(resting, x0, x1, mid - 2, mid + 2)); // "4" sits in the middle

    // Half way from 4 to 5: the boundary between the two bands runs through the middle of the column.
    view.setText(QStringLiteral("1,235"));
    EXPECT_TRUE(view.rolling());
    double half = 0.186 * std::log(2.0) / 2;
    now += half;
    view.rollStep();
    now += half;
    view.rollStep();
    EXPECT_NEAR(view.columns().columns()[4].pos, 4.5, 1e-9);
    QImage rolling = render(view);
    EXPECT_FALSE(inkIn(rolling, x0, x1, mid - 1, mid + 1));
    EXPECT_TRUE(inkIn(rolling, x0, x1, 0, mid - 3));
    EXPECT_TRUE(inkIn(rolling, x0, x1, mid + 3, static_cast<int>(line)));
    EXPECT_EQ(view.columns().columns()[3].pos, 3);

    while (view.rolling()) {
        now += 1.0 / 60;
        view.rollStep();
    }
    EXPECT_EQ(view.columns().columns()[4].pos, 5);

    // maxWidth limits only the reported width; an empty text reports (2, line height).
    view.setMaxWidth(10);
    EXPECT_EQ(view.sizeHint().width(), 12);
    view.setText(QString());
    view.setMaxWidth(1e300);
    EXPECT_EQ(view.sizeHint(), QSize(2, static_cast<int>(std::ceil(line))));
}

int alphaAt(const QImage& image, double x, double yUp)
{
    double scale = StatusFigure::kPixelsPerPoint;
    return qAlpha(image.pixel(static_cast<int>(x * scale), static_cast<int>((hud::kFigureHeight - yUp) * scale)));
}

TEST(StatusFigure, RunAndBikeFrames)
{
    ASSERT_EQ(StatusFigure::runFrames().size(), 12u);
    ASSERT_EQ(StatusFigure::bikeFrames().size(), 24u);
    const QImage& run0 = StatusFigure::runFrames()[0];
    const QImage& run3 = StatusFigure::runFrames()[3];
    EXPECT_EQ(run0.size(), QSize(60, 32));
    // Hind feet at 9.2 and 11.6 in frame 0, 1.6 further left in frame 3.
    EXPECT_GT(alphaAt(run0, 9.2, 1.6), 128);
    EXPECT_LT(alphaAt(run0, 7.6, 1.6), 40);
    EXPECT_GT(alphaAt(run3, 7.6, 1.6), 128);
    EXPECT_GT(alphaAt(run3, 18.8, 1.6), 128); // front feet 1.6 to the right
    // Body is drawn, the corners stay transparent.
    EXPECT_GT(alphaAt(run0, 12, 8), 200);
    EXPECT_EQ(alphaAt(run0, 1, 15), 0);

    // Bike: the second pedal is at (12.4, 6) in frame 0 and at (14.5, 3.9) in frame 6.
    const QImage& bike0 = StatusFigure::bikeFrames()[0];
    const QImage& bike6 = StatusFigure::bikeFrames()[6];
    EXPECT_LT(alphaAt(bike0, 14.5, 3.9), 40);
    EXPECT_GT(alphaAt(bike6, 14.5, 3.9), 100);
    EXPECT_GT(alphaAt(bike0, 6, 1.0), 100); // the rear rim's bottom

    // The phase wraps: index 30 of the bike is frame 6, index 12 of the run is frame 0.
    EXPECT_EQ(StatusFigure::gaitFrame(hud::Gait::Bike, 30), bike6);
    EXPECT_EQ(StatusFigure::gaitFrame(hud::Gait::Run, 12), run0);
    EXPECT_NE(bike0, bike6);
}

// A screen list of one 1512 x 982 screen with a 25-pixel bar on top, in Qt's coordinates.
class FakeScreens : public ::testing::Test {
protected:
    void SetUp() override
    {
        ScreenGeometry::setSource([this] { return screens; });
    }
    void TearDown() override { ScreenGeometry::setSource({}); }

    std::vector<ScreenGeometry::QtScreen> screens {{QRect(0, 0, 1512, 982), QRect(0, 25, 1512, 957)}};
};

// How many of the figure's pixels stand out from the panel once it is drawn there.
double legibleShare(const QImage& figure, const QColor& panel)
{
    QImage shown(figure.size(), QImage::Format_ARGB32);
    shown.fill(panel);
    {
        QPainter painter(&shown);
        QImage plain = figure;
        plain.setDevicePixelRatio(1);
        painter.drawImage(0, 0, plain);
    }
    int drawn = 0;
    int standing = 0;
    for (int y = 0; y < figure.height(); ++y)
        for (int x = 0; x < figure.width(); ++x) {
            if (qAlpha(figure.pixel(x, y)) < 128)
                continue;
            ++drawn;
            if (std::abs(qGray(shown.pixel(x, y)) - qGray(panel.rgb())) >= 96)
                ++standing;
        }
    return drawn == 0 ? 0 : double(standing) / drawn;
}

TEST(StatusFigure, LegibleOnDarkAndLightPanelsWhateverTheSchemeSays)
{
    const QImage& frame = StatusFigure::runFrames().front();
    const QColor panels[] = {Qt::black, QColor(0x30, 0x30, 0x30), QColor(0xEF, 0xEF, 0xEF), Qt::white};
    // On a panel of its own shade the body stands out whole; on the other shade its outline still does,
    // where a plain figure in one colour vanishes.
    for (PanelShade shade : {PanelShade::Dark, PanelShade::Light, PanelShade::Unknown}) {
        QImage figure = StatusFigure::forPanel(frame, shade);
        for (const QColor& panel : panels)
            EXPECT_GT(legibleShare(figure, panel), 0.25) << int(shade) << " on " << panel.name().toStdString();
    }
    EXPECT_GT(legibleShare(StatusFigure::forPanel(frame, PanelShade::Dark), Qt::black), 0.6);
    EXPECT_GT(legibleShare(StatusFigure::forPanel(frame, PanelShade::Light), Qt::white), 0.6);
    EXPECT_LT(legibleShare(StatusFigure::tinted(frame, Qt::black), Qt::black), 0.05);
    // The fill follows the scheme: light on a dark panel, dark on a light one.
    auto centre = [&](PanelShade shade) {
        QImage figure = StatusFigure::forPanel(frame, shade);
        int darkest = 255;
        int lightest = 0;
        for (int y = 0; y < figure.height(); ++y)
            for (int x = 0; x < figure.width(); ++x)
                if (qAlpha(figure.pixel(x, y)) == 255) {
                    darkest = std::min(darkest, qGray(figure.pixel(x, y)));
                    lightest = std::max(lightest, qGray(figure.pixel(x, y)));
                }
        return std::pair {darkest, lightest};
    };
    EXPECT_GT(centre(PanelShade::Dark).second, 200);
    EXPECT_LT(centre(PanelShade::Light).first, 60);
}

// The rows and columns where a tray image has ink (alpha of at least half).
QRect inkBounds(const QImage& image)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) >= 128)
                box |= QRect(x, y, 1, 1);
    return box;
}

TEST(StatusFigure, TheTrayFigureFillsItsSquareSlotAndStaysLegibleAtEverySize)
{
    struct Frame {
        hud::Gait gait;
        int index;
    };
    const Frame frames[] = {{hud::Gait::Run, 0}, {hud::Gait::Run, 3}, {hud::Gait::Bike, 0}, {hud::Gait::Bike, 6}};
    const QColor panels[] = {Qt::black, QColor(0x30, 0x30, 0x30), QColor(0xEF, 0xEF, 0xEF), Qt::white};
    for (int side : {16, 22, 24, 32}) {
        for (const Frame& frame : frames) {
            for (PanelShade shade : {PanelShade::Dark, PanelShade::Light, PanelShade::Unknown}) {
                QImage image = StatusFigure::trayFrame(frame.gait, frame.index, side, shade);
                std::string where = std::to_string(side) + " px, gait " + std::to_string(int(frame.gait)) + " frame "
                    + std::to_string(frame.index) + ", shade " + std::to_string(int(shade));
                ASSERT_EQ(image.size(), QSize(side, side)) << where;
                // The wide figure spans the slot's width and most of its height, centred.
                QRect ink = inkBounds(image);
                EXPECT_GE(ink.width(), side * 0.85) << where;
                EXPECT_GE(ink.height(), side * 0.6) << where;
                EXPECT_LE(std::abs(ink.center().y() - (side - 1) / 2.0), 1.5) << where;
                for (const QColor& panel : panels)
                    EXPECT_GT(legibleShare(image, panel), 0.25) << where << " on " << panel.name().toStdString();
            }
        }
        // The four legs of the runner stand apart at every size: hind pair and front pair, each of two.
        QImage runner = StatusFigure::trayFrame(hud::Gait::Run, 0, side, PanelShade::Dark);
        QRect ink = inkBounds(runner);
        int feet = ink.bottom() - std::max(1, side / 12);
        int legs = 0;
        bool inLeg = false;
        for (int x = 0; x < side; ++x) {
            bool fill = qAlpha(runner.pixel(x, feet)) >= 128 && qGray(runner.pixel(x, feet)) >= 160;
            if (fill && !inLeg)
                ++legs;
            inLeg = fill;
        }
        EXPECT_EQ(legs, 4) << side << " px";
    }
    // Every frame of a gait keeps the same scale: the body of the runner is where it was.
    QRect still = inkBounds(StatusFigure::trayFrame(hud::Gait::Run, 0, 22, PanelShade::Dark));
    QRect moving = inkBounds(StatusFigure::trayFrame(hud::Gait::Run, 3, 22, PanelShade::Dark));
    EXPECT_EQ(still.top(), moving.top());
    // The icon carries every size, and the dot only when asked for.
    QIcon icon = StatusFigure::trayIcon(hud::Gait::Run, 0, PanelShade::Dark, false);
    EXPECT_EQ(icon.availableSizes().size(), int(StatusFigure::kTraySides.size()));
    EXPECT_EQ(icon.pixmap(QSize(22, 22)).size(), QSize(22, 22));
    EXPECT_NE(StatusFigure::trayIcon(hud::Gait::Run, 0, PanelShade::Dark, true).pixmap(22).toImage(),
              icon.pixmap(22).toImage());
}

TEST(PanelShade, ReadFromTheDesktopHints)
{
    struct Case {
        DesktopHints hints;
        PanelShade shade;
    };
    const Case cases[] = {
        {{"GNOME", "", "prefer-dark", ""}, PanelShade::Dark},
        {{"GNOME", "", "prefer-light", ""}, PanelShade::Light},
        {{"GNOME", "", "default", ""}, PanelShade::Unknown},
        {{"XFCE", "Adwaita:dark", "", ""}, PanelShade::Dark},
        {{"KDE", "", "", "35,38,41"}, PanelShade::Dark},
        {{"KDE", "", "", "239,240,241"}, PanelShade::Light},
        {{"KDE", "", "", "not,a,colour"}, PanelShade::Unknown},
        {{"", "", "", ""}, PanelShade::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(panelShadeFrom(c.hints), c.shade) << c.hints.currentDesktop.toStdString() << " "
                                                     << c.hints.gnomeColorScheme.toStdString();
}

TEST_F(FakeScreens, AdapterFlipsOnceAndBack)
{
    std::vector<hud::Screen> list = ScreenGeometry::screens();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].visible, (hud::Rect {0, 0, 1512, 957}));
    hud::Rect panel = ScreenGeometry::toYUp(QRect(1204, 33, 292, 226));
    EXPECT_EQ(panel, (hud::Rect {1204, 723, 292, 226}));
    EXPECT_EQ(ScreenGeometry::fromYUp(panel), QRect(1204, 33, 292, 226));
    screens.clear();
    EXPECT_EQ(DragThroughView::clampToVisibleUnion({-5, 7000}, {10, 10}), (hud::Point {-5, 7000}));
}

struct Reports {
    int clicks = 0;
    int began = 0;
    int settled = 0;
    std::vector<hud::Point> moved;
};

void watch(DragThroughView& view, Reports& reports)
{
    view.clickHandler = [&] { ++reports.clicks; };
    view.dragBeganHandler = [&] { ++reports.began; };
    view.dragSettledHandler = [&] { ++reports.settled; };
    view.dragMovedHandler = [&](hud::Point p) { reports.moved.push_back(p); };
}

TEST_F(FakeScreens, PressWithoutMovementIsAClickAndAnyMovementADrag)
{
    QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    panel.setGeometry(100, 100, 292, 226);
    auto* content = new DragThroughView(&panel);
    content->setGeometry(0, 0, 292, 226);
    Reports reports;
    watch(*content, reports);

    content->beginPress({150, 150}, nullptr);
    content->movePress({150, 150});
    content->settle();
    EXPECT_EQ(reports.began, 1);
    EXPECT_EQ(reports.clicks, 1);
    EXPECT_EQ(reports.settled, 1);
    EXPECT_TRUE(reports.moved.empty());

    content->beginPress({150, 150}, nullptr);
    content->movePress({151, 150});
    content->settle();
    EXPECT_EQ(reports.clicks, 1);
    ASSERT_EQ(reports.moved.size(), 1u);
    EXPECT_EQ(reports.moved[0], (hud::Point {101, 982 - 100 - 226}));

    // Dragged partly off the screens: pulled back inside the visible area when released.
    content->beginPress({150, 150}, nullptr);
    content->movePress({-200, 0});
    content->settle();
    EXPECT_EQ(reports.moved.back(), (hud::Point {0, 957 - 226}));
    EXPECT_EQ(panel.pos(), QPoint(0, 25));

    // Larger than the visible area: left and bottom edges on the area's edges.
    panel.resize(2000, 1200);
    content->beginPress({10, 10}, nullptr);
    content->movePress({40, 40});
    content->settle();
    EXPECT_EQ(reports.moved.back(), (hud::Point {0, 0}));

    // A second settle of the same press repeats the report and the settled report.
    content->settle();
    EXPECT_EQ(reports.moved.size(), 4u);
    EXPECT_EQ(reports.settled, 5);
}

TEST_F(FakeScreens, ButtonsKeepTheirPressesLabelsAndTheBubblePassThemOn)
{
    QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    panel.setGeometry(200, 200, 292, 226);
    auto* content = new DragThroughView(&panel);
    content->setGeometry(0, 0, 292, 226);
    auto* layout = new QVBoxLayout(content);
    auto* label = new QLabel(QStringLiteral("label"));
    auto* button = new QPushButton(QStringLiteral("b"));
    layout->addWidget(label);
    layout->addWidget(button);
    auto* bubble = new RadialHUDView(content);
    bubble->setGeometry(200, 150, 76, 76);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    Reports reports;
    watch(*content, reports);
    int buttonClicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++buttonClicks; });
    int bubbleClicks = 0;
    bubble->onClick = [&] { ++bubbleClicks; };

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(buttonClicks, 1);
    EXPECT_EQ(reports.began, 0);

    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(reports.began, 1);
    EXPECT_EQ(reports.clicks, 1);
    EXPECT_EQ(reports.settled, 1);

    // The bubble: a press that does not move is the bubble's click, not the panel's, and it is settled.
    QTest::mouseClick(bubble, Qt::LeftButton);
    EXPECT_EQ(bubbleClicks, 1);
    EXPECT_EQ(reports.clicks, 1);
    EXPECT_EQ(reports.began, 2);
    EXPECT_EQ(reports.settled, 2);
    EXPECT_TRUE(reports.moved.empty());

    // A bubble press that moves the window is a drag and no click.
    content->beginPress({300, 300}, bubble);
    content->movePress({310, 305});
    content->settle();
    EXPECT_EQ(bubbleClicks, 1);
    EXPECT_EQ(reports.moved.size(), 1u);
}

} // namespace
} // namespace veloxa::app
