// Presses on the HUD panel: the window follows the pointer from a press anywhere that is not a button, and
// the release decides between a click and a drag by whether the window's origin moved at all. A dragged
// window is pulled back inside the bounding rectangle of the screens' visible areas.

#include "ui/drag_through_view.hpp"

#include "core/hud/placement.hpp"
#include "ui/menu_builder.hpp"
#include "ui/radial_hud_view.hpp"
#include "ui/screen_geometry.hpp"

#include <QAbstractButton>
#include <QMouseEvent>

namespace veloxa::app {

DragThroughView::DragThroughView(QWidget* parent) : QWidget(parent) {}

QWidget* DragThroughView::hostWindow() const
{
    QWidget* host = window();
    return host == this ? nullptr : host;
}

hud::Point DragThroughView::clampToVisibleUnion(hud::Point origin, hud::Size size)
{
    return hud::clampOrigin(origin, size, hud::visibleFrames(ScreenGeometry::screens()));
}

std::unique_ptr<QMenu> DragThroughView::contextMenu()
{
    return menuHandler ? menuHandler() : nullptr;
}

void DragThroughView::beginPress(QPoint globalPos, QWidget* target)
{
    QWidget* host = hostWindow();
    windowAt_ = host != nullptr ? ScreenGeometry::originOf(*host) : hud::Point {};
    windowTopLeftAtPress_ = host != nullptr ? host->pos() : QPoint();
    dragged_ = false;
    pressed_ = host != nullptr;
    pressGlobal_ = globalPos;
    pressedBubble_ = nullptr;
    for (QWidget* w = target; w != nullptr && w != this; w = w->parentWidget()) {
        if (auto* bubble = qobject_cast<RadialHUDView*>(w)) {
            pressedBubble_ = bubble;
            break;
        }
    }
    if (dragBeganHandler)
        dragBeganHandler();
}

void DragThroughView::movePress(QPoint globalPos)
{
    QWidget* host = hostWindow();
    if (host == nullptr || !pressed_)
        return;
    // The stand-in for the platform's window drag: the window follows the pointer.
    host->move(windowTopLeftAtPress_ + (globalPos - pressGlobal_));
    if (!dragged_ && !(ScreenGeometry::originOf(*host) == windowAt_))
        dragged_ = true;
}

void DragThroughView::settle()
{
    QWidget* host = hostWindow();
    if (host == nullptr)
        return;
    pressed_ = false;
    if (!(ScreenGeometry::originOf(*host) == windowAt_))
        dragged_ = true;
    if (dragged_) {
        hud::Size size {static_cast<double>(host->width()), static_cast<double>(host->height())};
        ScreenGeometry::moveOrigin(*host, clampToVisibleUnion(ScreenGeometry::originOf(*host), size));
        if (dragMovedHandler)
            dragMovedHandler(ScreenGeometry::originOf(*host));
    } else if (pressedBubble_) {
        pressedBubble_->click();
    } else if (clickHandler) {
        clickHandler();
    }
    if (dragSettledHandler)
        dragSettledHandler();
}

void DragThroughView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    QWidget* target = childAt(event->position().toPoint());
    beginPress(event->globalPosition().toPoint(), target);
    event->accept();
}

void DragThroughView::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton)
        movePress(event->globalPosition().toPoint());
}

void DragThroughView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        settle();
}

void DragThroughView::contextMenuEvent(QContextMenuEvent* event)
{
    if (!execContextMenu(contextMenu(), *event))
        QWidget::contextMenuEvent(event);
}

} // namespace veloxa::app
