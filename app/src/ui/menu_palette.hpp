#pragma once

#include <QColor>
#include <QPalette>

namespace veloxa::app {

// The contrast ratio of two colours as the accessibility guidelines define it: from 1 (the same luminance)
// to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);

// `palette` with its disabled texts made legible: where they are fainter than 4.5:1 against the background,
// they are moved toward the enabled text until they are not, so they still read as disabled.
QPalette legibleDisabledText(QPalette palette);

// Colours of one shade for the app's own widgets, where the theme asks for another shade than the system's:
// the style's standard light colours, or dark ones of our own.
QPalette shadePalette(bool dark);

} // namespace veloxa::app
