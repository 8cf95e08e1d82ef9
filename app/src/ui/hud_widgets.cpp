// The HUD panel's small painted parts: its rounded background plate, the heat bar and the agent dots.

#include "ui/hud_widgets.hpp"

#include <QPainter>
#include <QPainterPath>

namespace veloxa::app {

namespace {
constexpr double kCornerRadius = 16;
constexpr double kBarRadius = 3;
} // namespace

HudBackground::HudBackground(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void HudBackground::setLook(bool dark, QColor tint, QColor border)
{
    dark_ = dark;
    tint_ = tint;
    border_ = border;
    update();
}

void HudBackground::setOpaque(bool opaque)
{
    if (opaque == opaque_)
        return;
    opaque_ = opaque;
    update();
}

QPainterPath HudBackground::outline(const QSizeF& size)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), size), kCornerRadius, kCornerRadius);
    return path;
}

void HudBackground::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF plate = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(plate, kCornerRadius, kCornerRadius);
    // The material underneath, then the tint and the border on top of it.
    QColor material = dark_ ? QColor(28, 29, 33, 232) : QColor(244, 244, 247, 236);
    if (opaque_) {
        // Nothing shows through: the material as it looks over a plain desktop, to the rectangle's edges
        // (antialiased corners would be cut into black), the mask doing the rounding.
        material.setAlpha(255);
        painter.fillRect(rect(), material);
        painter.fillRect(rect(), tint_);
    } else {
        painter.fillPath(path, material);
        painter.fillPath(path, tint_);
    }
    painter.setPen(QPen(border_, 1));
    painter.drawPath(path);
}

HeatBar::HeatBar(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HeatBar::setTrackColor(const QColor& color)
{
    track_ = color;
    update();
}

void HeatBar::setFillColor(const QColor& color)
{
    fill_ = color;
    update();
}

void HeatBar::setScale(double scale)
{
    scale_ = scale;
    update();
}

void HeatBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_);
    painter.drawRoundedRect(QRectF(rect()), kBarRadius, kBarRadius);
    // The fill keeps its rounded shape and shrinks toward the left edge.
    painter.scale(scale_, 1);
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(rect()), kBarRadius, kBarRadius);
}

AgentDot::AgentDot(QWidget* parent) : QWidget(parent)
{
    setFixedSize(8, 8);
}

void AgentDot::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void AgentDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(rect()));
}

} // namespace veloxa::app
