// Colours for the app's menus. The figures of the status menu are disabled lines, which styles draw in a
// faint grey (1.9:1 on a light menu); here their colour is moved toward the text colour until it reads at
// 4.5:1 or better. And the dashboard window's menu bar takes the theme's shade when it differs from the
// system's.

#include "ui/menu_palette.hpp"

#include <QApplication>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace veloxa::app {

namespace {

constexpr double kLegibleContrast = 4.5;
// A little above the bound, so that rounding on the way to the screen cannot drop below it.
constexpr double kTargetContrast = 4.7;
constexpr double kBlendStep = 0.05;

double channelLuminance(double value)
{
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour)
{
    QColor rgb = colour.toRgb();
    return 0.2126 * channelLuminance(rgb.redF()) + 0.7152 * channelLuminance(rgb.greenF())
           + 0.0722 * channelLuminance(rgb.blueF());
}

QColor blend(const QColor& from, const QColor& to, double amount)
{
    auto mix = [amount](double a, double b) { return a + (b - a) * amount; };
    QColor a = from.toRgb();
    QColor b = to.toRgb();
    return QColor::fromRgbF(static_cast<float>(mix(a.redF(), b.redF())), static_cast<float>(mix(a.greenF(), b.greenF())),
                            static_cast<float>(mix(a.blueF(), b.blueF())));
}

// The lower of a colour's contrasts against the two backgrounds a menu may be drawn on.
double contrastOn(const QPalette& palette, const QColor& colour)
{
    return std::min(contrastRatio(colour, palette.color(QPalette::Active, QPalette::Window)),
                    contrastRatio(colour, palette.color(QPalette::Active, QPalette::Base)));
}

} // namespace

double contrastRatio(const QColor& a, const QColor& b)
{
    double la = luminance(a);
    double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette legibleDisabledText(QPalette palette)
{
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        QColor disabled = palette.color(QPalette::Disabled, role);
        if (contrastOn(palette, disabled) >= kLegibleContrast)
            continue;
        QColor enabled = palette.color(QPalette::Active, role);
        QColor chosen = enabled;
        for (double amount = kBlendStep; amount < 1.0; amount += kBlendStep) {
            QColor candidate = blend(disabled, enabled, amount);
            if (contrastOn(palette, candidate) >= kTargetContrast) {
                chosen = candidate;
                break;
            }
        }
        palette.setColor(QPalette::Disabled, role, chosen);
    }
    return palette;
}

QPalette shadePalette(bool dark)
{
    if (!dark)
        return QApplication::style()->standardPalette();
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1f, 0x1f, 0x22);
    const QColor text(0xe8, 0xe8, 0xea);
    const QColor faint(0x9a, 0x9a, 0xa0);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, window);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, faint);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(role, text);
        palette.setColor(QPalette::Disabled, role, faint);
    }
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0x6f, 0xb4));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Light, window.lighter(150));
    palette.setColor(QPalette::Midlight, window.lighter(125));
    palette.setColor(QPalette::Mid, window.darker(125));
    palette.setColor(QPalette::Dark, window.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Link, QColor(0x7a, 0xb0, 0xff));
    return palette;
}

} // namespace veloxa::app
