// The docked bubble. Drawing: a disc with a soft shadow, the burn ring (RingRenderer) at the disc's rim,
// the number centred and shrunk in half-point steps (never below 8) until it fits inside the ring.
// Animation: advance() eases the ring's speed toward a target set by the burn and the idle time.

#include "ui/radial_hud_view.hpp"

#include "core/hud/ring_geometry.hpp"
#include "ui/drag_through_view.hpp"
#include "ui/hud_paint.hpp"
#include "ui/menu_builder.hpp"
#include "ui/ring_renderer.hpp"

#include <QMouseEvent>
#include <QPainter>

#include <chrono>
#include <cmath>
#include <numbers>

namespace veloxa::app {

double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

constexpr double kTextSize = 12.5;
constexpr double kMinTextSize = 8;
constexpr double kTextStep = 0.5;
constexpr double kShadowBlur = 9;

const ScaledFont& numberFont()
{
    static const ScaledFont font(QFont::Bold);
    return font;
}

} // namespace

RadialHUDView::RadialHUDView(QWidget* parent, Now now)
    : QWidget(parent), now_(now ? std::move(now) : Now(steadySeconds)), motion_(now_())
{
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
}

void RadialHUDView::requestRedraw()
{
    ++redraws_;
    update();
}

void RadialHUDView::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    requestRedraw();
}

void RadialHUDView::setColor(const QColor& color)
{
    color_ = color;
    requestRedraw();
}

void RadialHUDView::setDark(bool dark)
{
    if (dark == dark_)
        return;
    dark_ = dark;
    requestRedraw();
}

void RadialHUDView::setOpaque(bool opaque)
{
    if (opaque == opaque_)
        return;
    opaque_ = opaque;
    requestRedraw();
}

QPainterPath RadialHUDView::discShape() const
{
    hud::BubbleMeasures m = hud::bubbleMeasures(width(), height(), hud::RingStyle::forTheme(dark_));
    QPainterPath path;
    path.addEllipse(QPointF(m.centre.x, m.centre.y), m.discRadius, m.discRadius);
    return path;
}

void RadialHUDView::advance()
{
    if (motion_.advance(now_(), burn_, idleFor_))
        requestRedraw();
}

void RadialHUDView::resetClock()
{
    motion_.resetClock(now_());
}

void RadialHUDView::click()
{
    if (onClick)
        onClick();
}

std::unique_ptr<QMenu> RadialHUDView::contextMenu()
{
    return menuHandler ? menuHandler() : nullptr;
}

double RadialHUDView::fittedTextSize() const
{
    hud::BubbleMeasures m = hud::bubbleMeasures(width(), height(), hud::RingStyle::forTheme(dark_));
    double size = kTextSize;
    while (numberFont().measure(text_, size).width() > m.textLimit && size > kMinTextSize)
        size -= kTextStep;
    return size;
}

void RadialHUDView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    hud::RingStyle style = hud::RingStyle::forTheme(dark_);
    hud::BubbleMeasures m = hud::bubbleMeasures(width(), height(), style);
    QPointF centre(m.centre.x, m.centre.y);

    // The disc and its shadow; without a compositor an opaque disc, to the edges the mask leaves.
    if (opaque_) {
        painter.fillRect(rect(), dark_ ? QColor(26, 27, 31) : QColor(238, 238, 241));
    } else {
        double scale = devicePixelRatioF();
        QImage disc(size() * scale, QImage::Format_ARGB32_Premultiplied);
        disc.setDevicePixelRatio(scale);
        disc.fill(Qt::transparent);
        {
            QPainter discPainter(&disc);
            discPainter.setRenderHint(QPainter::Antialiasing);
            discPainter.setPen(Qt::NoPen);
            discPainter.setBrush(Qt::black);
            discPainter.drawEllipse(centre, m.discRadius, m.discRadius);
        }
        painter.drawImage(QPointF(0, 0), shadowOf(disc, QColor::fromRgbF(0, 0, 0, dark_ ? 0.38f : 0.18f),
                                                   kShadowBlur * scale));
        QColor fill = dark_ ? QColor::fromRgbF(0, 0, 0, 0.34f) : QColor::fromRgbF(1, 1, 1, 0.72f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(centre, m.discRadius, m.discRadius);
    }

    // The ring, with the tail's length from the animation.
    {
        painter.save();
        flipToYUp(painter, height());
        hud::RingStyle ring = style;
        ring.sweep = motion_.sweep() * 2 * std::numbers::pi;
        RingRenderer::draw(painter, QPointF(m.centre.x, m.centre.y), m.ringRadius, motion_.angle(), color_, ring,
                           dark_, true);
        painter.restore();
    }

    // The number, centred.
    double textSize = fittedTextSize();
    QSizeF measured = numberFont().measure(text_, textSize);
    painter.setPen(color_);
    numberFont().draw(painter, text_, textSize,
                      QPointF(centre.x() - measured.width() / 2, centre.y() - measured.height() / 2));
}

void RadialHUDView::mousePressEvent(QMouseEvent* event)
{
    // The press belongs to the content view underneath, which moves the window and settles the press.
    event->ignore();
}

void RadialHUDView::mouseReleaseEvent(QMouseEvent* event)
{
    // Inside the HUD's content view the release goes on to it: the view that took the press settles it,
    // as the bubble's click when the window did not move and as a drag when it did.
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (qobject_cast<DragThroughView*>(w) != nullptr) {
            event->ignore();
            return;
        }
    }
    if (event->button() == Qt::LeftButton)
        click();
}

void RadialHUDView::contextMenuEvent(QContextMenuEvent* event)
{
    if (!execContextMenu(contextMenu(), *event))
        QWidget::contextMenuEvent(event);
}

} // namespace veloxa::app
