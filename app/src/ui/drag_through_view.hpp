#pragma once

#include "core/hud/geometry.hpp"

#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace veloxa::app {

class RadialHUDView;

// The HUD panel's content view: the whole panel is a handle. A press anywhere but on a button starts
// moving the window with the pointer; when the press ends the view decides whether it was a click (the
// window did not move) or a drag (it moved), keeps a dragged window inside the screens and reports through
// the handlers its owner installs. Labels, stacks and backgrounds pass their presses here on their own;
// buttons keep theirs.
//
// A press on the docked bubble is settled here as well: the bubble leaves its presses to this view, so this
// view also gets the release. Not moved, it is the bubble's click; moved, it is a drag.
class DragThroughView : public QWidget {
    Q_OBJECT

public:
    explicit DragThroughView(QWidget* parent = nullptr);

    std::function<std::unique_ptr<QMenu>()> menuHandler;
    std::function<void()> clickHandler;
    std::function<void()> dragBeganHandler;
    std::function<void()> dragSettledHandler;
    std::function<void(hud::Point)> dragMovedHandler; // the window's final origin, y up

    // Ends the current press: the click or the moved report, then the settled report.
    void settle();

    // Keeps a window origin of the given size inside the bounding rectangle of all screens' visible areas
    // (y up); with no screens, the origin unchanged.
    static hud::Point clampToVisibleUnion(hud::Point origin, hud::Size size);

    // The menu of a secondary click: the handler's, else none.
    std::unique_ptr<QMenu> contextMenu();

    // The press steps, also driven directly by tests: global pointer positions in Qt's coordinates.
    void beginPress(QPoint globalPos, QWidget* target);
    void movePress(QPoint globalPos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QWidget* hostWindow() const;

    hud::Point windowAt_;
    bool dragged_ = false;
    bool pressed_ = false;
    QPoint pressGlobal_;
    QPoint windowTopLeftAtPress_;
    QPointer<RadialHUDView> pressedBubble_;
};

} // namespace veloxa::app
