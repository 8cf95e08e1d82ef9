#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

namespace veloxa::app {

// The HUD panel's background: a rounded, translucent plate with a thin border (the stand-in for the
// platform's blurred HUD material).
class HudBackground : public QWidget {
    Q_OBJECT

public:
    explicit HudBackground(QWidget* parent = nullptr);
    void setLook(bool dark, QColor tint, QColor border);
    bool dark() const { return dark_; }
    // Without a compositor the plate is drawn opaque over its whole rectangle; the window's mask (the
    // plate's outline) cuts the corners.
    void setOpaque(bool opaque);
    bool opaque() const { return opaque_; }
    static QPainterPath outline(const QSizeF& size);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool dark_ = true;
    bool opaque_ = false;
    QColor tint_;
    QColor border_;
};

// The heat bar: a rounded track with a fill that grows from its left edge by a horizontal scale.
class HeatBar : public QWidget {
    Q_OBJECT

public:
    explicit HeatBar(QWidget* parent = nullptr);
    void setTrackColor(const QColor& color);
    void setFillColor(const QColor& color);
    void setScale(double scale);
    const QColor& fillColor() const { return fill_; }
    const QColor& trackColor() const { return track_; }
    double scale() const { return scale_; }
    QSize sizeHint() const override { return {0, 6}; }
    QSize minimumSizeHint() const override { return {0, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor track_;
    QColor fill_ = Qt::gray;
    double scale_ = 0;
};

// An agent row's coloured dot.
class AgentDot : public QWidget {
    Q_OBJECT

public:
    explicit AgentDot(QWidget* parent = nullptr);
    void setColor(const QColor& color);
    const QColor& color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_ = Qt::gray;
};

} // namespace veloxa::app
