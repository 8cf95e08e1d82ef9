// Frames of the status-item figure. Each frame is painted in the figure's own y-up points: body, head,
// ears, tail and the four swinging legs for the run; wheels with turning spokes and valves, frame, rider
// with a bob and legs solved by inverse kinematics, and the crank for the bike. The tray's square slots get
// the same vectors drawn at their own pixel size, so the figure fills a slot instead of a third of it.

#include "ui/status_figure.hpp"

#include "ui/hud_paint.hpp"
#include "ui/update_badge.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace veloxa::app {

namespace {

// Black only serves as a mask colour: tinted() later keeps each pixel's alpha and replaces its
// colour, so only the shape and the round caps and joins matter here.
QPen blackPen(double width)
{
    QPen pen(Qt::black, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Clearing the pen keeps filled shapes at their exact outline instead of growing by a stroke
// width; the painter is left with no pen and a black brush.
void fillPath(QPainter& painter, const QPainterPath& path)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawPath(path);
}

// Strokes at least `thinnest` wide (points), so that lines keep a whole pixel in small tray slots.
void strokePath(QPainter& painter, const QPainterPath& path, double width, double thinnest)
{
    painter.setPen(blackPen(std::max(width, thinnest)));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

QPainterPath triangle(QPointF a, QPointF b, QPointF c)
{
    QPainterPath path;
    path.moveTo(a);
    path.lineTo(b);
    path.lineTo(c);
    path.closeSubpath();
    return path;
}

// Every coordinate is in the figure's y-up points, so larger y is higher. All legs go into one
// path and are stroked once, so they share one width and one thinnest limit.
void drawRunner(QPainter& painter, double phase, double thinnest)
{
    QPainterPath body;
    body.addRoundedRect(QRectF(7, 5.5, 12, 5.5), 2.7, 2.7);
    fillPath(painter, body);
    QPainterPath head;
    head.addEllipse(QRectF(18, 7.5, 5.5, 5.5));
    fillPath(painter, head);
    // The two triangles rise from the head's top (y 12.4 to 14.6), which places them above it in
    // y-up.
    fillPath(painter, triangle({19.2, 12.4}, {20, 14.6}, {20.8, 12.4}));
    fillPath(painter, triangle({21.2, 12.4}, {22, 14.6}, {22.8, 12.4}));
    QPainterPath tail;
    tail.moveTo(7.2, 9.5);
    tail.cubicTo(5.2, 9.5, 4.6, 12.0, 4.8, 14.2);
    strokePath(painter, tail, 1.3, thinnest);
    QPainterPath legs;
    for (const hud::Segment& leg : hud::runnerLegs(phase)) {
        legs.moveTo(toQPoint(leg.from));
        legs.lineTo(toQPoint(leg.to));
    }
    strokePath(painter, legs, 1.3, thinnest);
}

// Rims, spokes and frame lines build up in the single `bicycle` path and are stroked together at
// the end. Each valve dot is filled at once, at a fixed angle offset from the spokes, so it turns
// with them as `phase` advances.
void drawBiker(QPainter& painter, double phase, double thinnest)
{
    constexpr double wheelY = 4.4;
    QPainterPath bicycle;
    for (double cx : {6.0, 23.0}) {
        bicycle.addEllipse(QRectF(cx - 3.4, wheelY - 3.4, 6.8, 6.8));
        for (double theta : {0.0, 2.094, 4.188}) {
            bicycle.moveTo(cx, wheelY);
            bicycle.lineTo(cx + 2.7 * std::cos(phase + theta), wheelY + 2.7 * std::sin(phase + theta));
        }
        QPainterPath valve;
        valve.addEllipse(QRectF(cx + 2.2 * std::cos(phase + 0.7) - 0.4, wheelY + 2.2 * std::sin(phase + 0.7) - 0.4, 0.8, 0.8));
        fillPath(painter, valve);
    }
    // Each call starts a new subpath, so the segments stay unconnected lines inside the one
    // stroked path.
    auto segment = [&](QPointF a, QPointF b) {
        bicycle.moveTo(a);
        bicycle.lineTo(b);
    };
    // The frame lines meet at (14.5, 6), the same point the crank below starts from.
    segment({6, 4.4}, {14.5, 6});
    segment({14.5, 6}, {23, 4.4});
    segment({11, 10.2}, {14.5, 6});
    segment({14.5, 6}, {20, 10.6});
    segment({20, 10.6}, {23, 4.4});
    segment({9.8, 10.6}, {12.2, 10.6});
    segment({19, 11.4}, {21.4, 10.9});
    strokePath(painter, bicycle, 1.4, thinnest);

    // The bob is added to the torso, head and ears only. The arm's far end at (20.2, 11) stays
    // put, and the hip, knees and pedals come from the pose as they are.
    hud::RiderPose pose = hud::riderPose(phase);
    double b = pose.bob;
    QPainterPath torso;
    torso.moveTo(11, 10.2 + b);
    torso.lineTo(17.6, 13.2 + b);
    strokePath(painter, torso, 1.6, thinnest);
    QPainterPath head;
    head.addEllipse(QRectF(17.2, 13.4 + b, 3.4, 3.2));
    fillPath(painter, head);
    fillPath(painter, triangle({17.4, 16.4 + b}, {17.9, 17.6 + b}, {18.4, 16.4 + b}));
    fillPath(painter, triangle({18.6, 16.4 + b}, {19.1, 17.6 + b}, {19.6, 16.4 + b}));
    QPainterPath arm;
    arm.moveTo(17.6 - 0.2, 13.2 + b - 0.2);
    arm.lineTo(20.2, 11);
    strokePath(painter, arm, 1.2, thinnest);
    // Both legs run hip, knee, pedal as one polyline each, so the knee joint gets the round join
    // of blackPen.
    for (auto [knee, pedal] : {std::pair {pose.knee1, pose.pedal1}, std::pair {pose.knee2, pose.pedal2}}) {
        QPainterPath leg;
        leg.moveTo(toQPoint(pose.hip));
        leg.lineTo(toQPoint(knee));
        leg.lineTo(toQPoint(pedal));
        strokePath(painter, leg, 1.3, thinnest);
    }
    // Only one crank arm is drawn, from the crank centre to the first pedal.
    QPainterPath crank;
    crank.moveTo(14.5, 6);
    crank.lineTo(toQPoint(pose.pedal1));
    strokePath(painter, crank, 1.1, thinnest);
}

// A `thinnest` of 0 leaves every stroke width as written, which is what gaitFrame uses. trayFrame
// passes a minimum in points instead.
void drawFrame(QPainter& painter, hud::Gait gait, int index, double thinnest = 0)
{
    painter.setRenderHint(QPainter::Antialiasing);
    double phase = hud::framePhase(gait, index);
    if (gait == hud::Gait::Bike)
        drawBiker(painter, phase, thinnest);
    else
        drawRunner(painter, phase, thinnest);
}

std::vector<QImage> buildTable(hud::Gait gait)
{
    std::vector<QImage> table;
    for (int i = 0; i < hud::frameCount(gait); ++i)
        table.push_back(StatusFigure::gaitFrame(gait, i));
    return table;
}

} // namespace

// The image holds kFigureWidth × kPixelsPerPoint pixels, with that device pixel ratio, so the
// drawing code can work in points while the raster keeps full resolution.
QImage StatusFigure::gaitFrame(hud::Gait gait, int index)
{
    QImage image(static_cast<int>(hud::kFigureWidth * kPixelsPerPoint), static_cast<int>(hud::kFigureHeight * kPixelsPerPoint),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(kPixelsPerPoint);
    QPainter painter(&image);
    flipToYUp(painter, hud::kFigureHeight);
    drawFrame(painter, gait, index);
    return image;
}

// The table is built on the first call and reused afterwards, so each run frame is rendered only
// once per process.
const std::vector<QImage>& StatusFigure::runFrames()
{
    static const std::vector<QImage> table = buildTable(hud::Gait::Run);
    return table;
}

const std::vector<QImage>& StatusFigure::bikeFrames()
{
    static const std::vector<QImage> table = buildTable(hud::Gait::Bike);
    return table;
}

const std::vector<QImage>& StatusFigure::frames(hud::Gait gait)
{
    return gait == hud::Gait::Bike ? bikeFrames() : runFrames();
}

// The fill covers the device-independent size because the painter on an image with a pixel ratio
// works in points. The inner block ends the painter before the image is returned.
QImage StatusFigure::tinted(const QImage& frame, const QColor& foreground)
{
    QImage image = frame;
    {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRectF(QPointF(0, 0), image.deviceIndependentSize()), foreground);
    }
    return image;
}

// A light panel gets a dark figure with a light outline, and a dark panel the reverse. Unknown
// takes the light fill with a dark outline at 0.85 alpha, compared with 0.55 for a known shade.
QImage StatusFigure::forPanel(const QImage& frame, PanelShade shade)
{
    const QColor light(0xF2, 0xF2, 0xF2);
    const QColor dark(0x1E, 0x1E, 0x1E);
    QColor fill = shade == PanelShade::Light ? dark : light;
    QColor outline = shade == PanelShade::Light ? light : dark;
    outline.setAlphaF(shade == PanelShade::Unknown ? 0.85f : 0.55f);

    QImage ring = tinted(frame, outline);
    QImage image(frame.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(frame.devicePixelRatio());
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // One device pixel around every stroke.
        double step = 1.0 / frame.devicePixelRatio();
        // The outline copy is drawn at all eight neighbouring offsets, and the fill is drawn over
        // it last. At a pixel ratio of 2, step is 0.5 points, which is one device pixel.
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                if (dx != 0 || dy != 0)
                    painter.drawImage(QPointF(dx * step, dy * step), ring);
        painter.drawImage(QPointF(0, 0), tinted(frame, fill));
    }
    return image;
}

namespace {

// The box in the figure's y-up points that the gait's frames draw into, over all of them.
QRectF inkBox(hud::Gait gait)
{
    // The union of every pixel with nonzero alpha across all of the gait's frames, so that every
    // frame of a gait scales the same and the figure does not jump between frames.
    QRect pixels;
    for (const QImage& frame : StatusFigure::frames(gait))
        for (int y = 0; y < frame.height(); ++y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
            for (int x = 0; x < frame.width(); ++x)
                if (qAlpha(row[x]) != 0)
                    pixels |= QRect(x, y, 1, 1);
        }
    double perPoint = StatusFigure::kPixelsPerPoint;
    // Rows count downward in the image, so the y-up bottom is kFigureHeight − (y + height) /
    // perPoint.
    return {pixels.x() / perPoint, hud::kFigureHeight - (pixels.y() + pixels.height()) / perPoint,
            pixels.width() / perPoint, pixels.height() / perPoint};
}

// Each box is computed once, on the first call, and that call also builds the gait's frame table.
const QRectF& gaitInkBox(hud::Gait gait)
{
    static const QRectF run = inkBox(hud::Gait::Run);
    static const QRectF bike = inkBox(hud::Gait::Bike);
    return gait == hud::Gait::Bike ? bike : run;
}

} // namespace

QImage StatusFigure::trayFrame(hud::Gait gait, int index, int side, PanelShade shade)
{
    // One pixel of every edge is the outline's; no line is thinner than a pixel.
    constexpr double kOutlinePixels = 1;
    constexpr double kThinnestPixels = 1;
    const QRectF& ink = gaitInkBox(gait);
    // The larger side of the ink box is fitted into the slot minus one pixel on each edge. For
    // example, a side of 22 and an ink box of 20 × 10 points give a scale of 1.
    double scale = (side - 2 * kOutlinePixels) / std::max(ink.width(), ink.height());
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // Together with the negative y scale this centres the ink box and flips it to y-up. With
        // the example above and an ink box at (2, 1), the ink's top lands at pixel row 6 and its
        // bottom at row 16.
        painter.translate((side - ink.width() * scale) / 2 - ink.x() * scale, (side + ink.height() * scale) / 2 + ink.y() * scale);
        painter.scale(scale, -scale);
        // The frame's own edges still cut what lies outside it (the rider's ear tips).
        painter.setClipRect(QRectF(0, 0, hud::kFigureWidth, hud::kFigureHeight));
        // A thinnest width of 1/scale points becomes at least one pixel after scaling.
        drawFrame(painter, gait, index, kThinnestPixels / scale);
    }
    // This image has a pixel ratio of 1, so the outline ring in forPanel is one pixel wide.
    return forPanel(image, shade);
}

// The icon holds one pixmap per size in kTraySides.
QIcon StatusFigure::trayIcon(hud::Gait gait, int index, PanelShade shade, bool updateDot)
{
    auto build = [&] {
        QIcon icon;
        for (int side : kTraySides)
            icon.addPixmap(QPixmap::fromImage(menuBarImage(trayFrame(gait, index, side, shade), updateDot)));
        return icon;
    };
    // Icons with the update dot are built anew on every call. Icons without it are cached by gait,
    // index modulo the frame count and shade, so an index of frameCount + 2 reuses the entry for
    // 2.
    if (updateDot)
        return build();
    static std::map<std::tuple<hud::Gait, int, PanelShade>, QIcon> made;
    auto key = std::tuple {gait, index % hud::frameCount(gait), shade};
    auto found = made.find(key);
    if (found == made.end())
        found = made.emplace(key, build()).first;
    return found->second;
}

} // namespace veloxa::app
