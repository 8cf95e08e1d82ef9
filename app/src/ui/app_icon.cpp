// The icon of the app's windows and of their taskbar entries: the icon theme's "veloxa" first, so that a
// theme may draw its own, with the installed picture built in for when the theme has none.

#include "ui/app_icon.hpp"

namespace veloxa::app {

QIcon appIcon()
{
    return QIcon::fromTheme(QStringLiteral("veloxa"), QIcon(QStringLiteral(":/veloxa/veloxa.svg")));
}

} // namespace veloxa::app
