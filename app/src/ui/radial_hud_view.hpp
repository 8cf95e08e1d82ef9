#pragma once

#include "core/hud/bubble_motion.hpp"

#include <QColor>
#include <QMenu>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <memory>

namespace veloxa::app {

// The HUD's docked form: a translucent disc with a soft shadow, the burn ring turning around its rim and a
// short number in its centre. The ring turns faster the higher the burn and stops once activity has ceased
// for a while; the view keeps that animation state but runs no timer of its own (the HUD's spin timer calls
// advance()). Presses are left to the HUD's content view, which settles them (see DragThroughView).
class RadialHUDView : public QWidget {
    Q_OBJECT

public:
    using Now = std::function<double()>;

    explicit RadialHUDView(QWidget* parent = nullptr, Now now = {});

    const QString& text() const { return text_; }
    void setText(const QString& text);
    const QColor& color() const { return color_; }
    void setColor(const QColor& color); // always redraws
    double burn() const { return burn_; }
    void setBurn(double burn) { burn_ = burn; }
    double idleFor() const { return idleFor_; }
    void setIdleFor(double idleFor) { idleFor_ = idleFor; }
    bool isDark() const { return dark_; }
    void setDark(bool dark);
    // Without a compositor the bubble is an opaque disc without its shadow, cut out by the window's mask
    // (discShape()).
    void setOpaque(bool opaque);
    bool opaque() const { return opaque_; }
    QPainterPath discShape() const;

    std::function<void()> onClick;
    std::function<std::unique_ptr<QMenu>()> menuHandler;

    bool isAtRest() const { return motion_.isAtRest(burn_, idleFor_); }
    void advance();
    void resetClock();
    const hud::BubbleMotion& motion() const { return motion_; }

    // The bubble's click (the content view calls it for a press that did not move the window).
    void click();
    // The context menu that a secondary click opens: the handler's, else none.
    std::unique_ptr<QMenu> contextMenu();

    // The point size the number is drawn at after shrinking it to fit the ring.
    double fittedTextSize() const;
    // How many times the view asked to be redrawn (for tests of the redraw rules).
    int redrawRequests() const { return redraws_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void requestRedraw();

    Now now_;
    QString text_ = QStringLiteral("0");
    QColor color_ = Qt::white;
    double burn_ = 0;
    double idleFor_ = 999;
    bool dark_ = true;
    bool opaque_ = false;
    hud::BubbleMotion motion_;
    int redraws_ = 0;
};

// The monotonic clock in seconds that views use unless a test gives them another.
double steadySeconds();

} // namespace veloxa::app
