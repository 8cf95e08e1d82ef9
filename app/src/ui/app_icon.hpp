#pragma once

#include <QIcon>

namespace veloxa::app {

// The app's icon: "veloxa" of the icon theme, where the install step puts it, else the same picture built into
// the app (a build that was not installed, or a prefix whose icons the desktop does not search).
QIcon appIcon();

} // namespace veloxa::app
