#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace veloxa::app::x11 {

// Small helpers over Qt's own X connection, for the window-manager hints and the compositor watch.

// Qt's connection to the X server, or none when the app does not run on X11 (Wayland, offscreen).
xcb_connection_t* connection();

// The atom of a name (interned when new), or XCB_ATOM_NONE when the server does not answer.
xcb_atom_t atom(xcb_connection_t* connection, const char* name);

// The root window of the first screen, and that screen's number as DISPLAY names it (":0.1" is 1).
xcb_window_t root(xcb_connection_t* connection);
int screenNumber();

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;
PropertyReply readProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type);
std::vector<xcb_atom_t> readAtoms(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name);

// A 32-bit client message to the root window, where the window manager listens.
void sendToRoot(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t type, const std::uint32_t (&data)[5]);

} // namespace veloxa::app::x11
