// Screen geometry adapter. The y-up origin sits at the bottom-left corner of the first screen; a rectangle
// of Qt's global coordinates (x, y, w, h) is (x, bottom - y - h, w, h) in it, where bottom is the first
// screen's bottom edge in Qt's coordinates. Without screens the reference is 0, which keeps the two
// directions each other's inverse.

#include "ui/screen_geometry.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace veloxa::app {

namespace {
ScreenGeometry::Source& source()
{
    static ScreenGeometry::Source installed;
    return installed;
}
} // namespace

void ScreenGeometry::setSource(Source replacement)
{
    source() = std::move(replacement);
}

std::vector<ScreenGeometry::QtScreen> ScreenGeometry::qtScreens()
{
    if (source())
        return source()();
    std::vector<QtScreen> screens;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary != nullptr)
        screens.push_back({primary->geometry(), primary->availableGeometry()});
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary)
            screens.push_back({screen->geometry(), screen->availableGeometry()});
    }
    return screens;
}

double ScreenGeometry::referenceBottom()
{
    std::vector<QtScreen> screens = qtScreens();
    if (screens.empty())
        return 0;
    const QRect& first = screens.front().frame;
    return static_cast<double>(first.y()) + first.height();
}

namespace {
hud::Rect flip(const QRect& r, double bottom)
{
    return {static_cast<double>(r.x()), bottom - r.y() - r.height(), static_cast<double>(r.width()),
            static_cast<double>(r.height())};
}
} // namespace

std::vector<hud::Screen> ScreenGeometry::screens()
{
    std::vector<QtScreen> screens = qtScreens();
    std::vector<hud::Screen> result;
    if (screens.empty())
        return result;
    double bottom = static_cast<double>(screens.front().frame.y()) + screens.front().frame.height();
    for (const QtScreen& screen : screens)
        result.push_back({flip(screen.frame, bottom), flip(screen.available, bottom)});
    return result;
}

hud::Rect ScreenGeometry::toYUp(const QRect& frame)
{
    return flip(frame, referenceBottom());
}

QRect ScreenGeometry::fromYUp(const hud::Rect& frame)
{
    double bottom = referenceBottom();
    return QRect(static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(bottom - frame.y - frame.height)),
                 static_cast<int>(std::lround(frame.width)), static_cast<int>(std::lround(frame.height)));
}

hud::Point ScreenGeometry::originOf(const QWidget& window)
{
    return toYUp(window.geometry()).origin();
}

void ScreenGeometry::moveOrigin(QWidget& window, hud::Point origin)
{
    QRect frame = fromYUp({origin.x, origin.y, static_cast<double>(window.width()), static_cast<double>(window.height())});
    window.move(frame.topLeft());
}

void ScreenGeometry::setFrame(QWidget& window, const hud::Rect& frame)
{
    window.setGeometry(fromYUp(frame));
}

} // namespace veloxa::app
