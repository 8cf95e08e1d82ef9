#pragma once

#include <QString>

namespace veloxa::app {

// Whether the panel that holds the tray is dark or light, as far as the desktop tells. The status figure is
// drawn in the panel's foreground: light on a dark panel, dark on a light one.
enum class PanelShade { Dark, Light, Unknown };

// What the desktop tells of its colour scheme, gathered from the environment and its settings.
struct DesktopHints {
    QString currentDesktop;      // XDG_CURRENT_DESKTOP
    QString gtkTheme;            // GTK_THEME, e.g. "Adwaita:dark"
    QString gnomeColorScheme;    // org.gnome.desktop.interface color-scheme: "prefer-dark", "prefer-light", "default"
    QString kdeWindowBackground; // kdeglobals [Colors:Window] BackgroundNormal, "r,g,b"
};

// The shade the hints name. GNOME's top bar stays dark in its default scheme, so only an explicit light
// preference makes it light; KDE's panel follows its window colours.
PanelShade panelShadeFrom(const DesktopHints& hints);

// The hints of this desktop (read once, then kept) and the shade they name.
DesktopHints readDesktopHints();
PanelShade desktopPanelShade();
// Reads the hints again, after the desktop said its theme changed.
void rereadDesktopPanelShade();

} // namespace veloxa::app
