#pragma once

class QWidget;

namespace veloxa::app {

// Puts a top-level window on every workspace of an X11 desktop (sticky, on all desktops), as the HUD floats
// on every Space on the Mac. Elsewhere (Wayland, offscreen) the compositor decides and this does nothing.
// Call it once the window has a native handle; calling it again after each show keeps a window manager
// that reset the state on unmapping in line.
void showOnAllWorkspaces(QWidget& window);

// Whether the window carries the sticky state and the all-desktops number (for tests on an X server).
bool isOnAllWorkspaces(const QWidget& window);

} // namespace veloxa::app
