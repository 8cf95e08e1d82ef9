#pragma once

class QWidget;

namespace veloxa::app {

// Makes a top-level window the HUD's floating panel in the eyes of an X11 window manager: on every
// workspace (sticky, the all-desktops number), above ordinary windows, and out of the taskbar and the pager,
// as the Mac's panel is never in a task list. Qt gives the rest: a utility window without a frame that
// takes no input focus. Elsewhere (Wayland, offscreen) a program cannot ask for these and this does nothing.
// Call it once the window has a native handle and again after each show: a window manager that resets the
// state on unmapping is kept in line.
void applyPanelHints(QWidget& window);

} // namespace veloxa::app
