// Sticky windows on X11, through the window manager hints every current manager reads: the desktop number
// 0xFFFFFFFF ("all desktops") and the sticky state. An unmapped window gets them as properties; a mapped one
// also asks the manager through client messages to the root window, since a manager only reads the
// properties when it maps the window.

#include "ui/all_workspaces.hpp"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace veloxa::app {

namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
// The EWMH action code for adding a state in a _NET_WM_STATE client message (0 removes, 2
// toggles).
constexpr std::uint32_t kStateAdd = 1;

// Null on any other platform (Wayland, offscreen) or before the application object exists; both
// public functions then return at once.
xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    // only_if_exists is 0, so the server creates the atom if it is missing. XCB_ATOM_NONE comes
    // back only when no reply arrives. xcb replies are malloc'ed and freed with std::free.
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    if (!reply)
        return XCB_ATOM_NONE;
    return reply->atom;
}

// Takes the first screen of the connection setup.
xcb_window_t rootOf(xcb_connection_t* connection)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem <= 0)
        return XCB_WINDOW_NONE;
    return screens.data->root;
}

// The event goes to the root window with the substructure redirect and notify masks, where the
// window manager listens. data32[0] and data32[1] come from the caller and data32[2] stays zero.
void askManager(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1)
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    event.data.data32[3] = 1; // from a normal application
    xcb_send_event(connection, 0, rootOf(connection),
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
}

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

PropertyReply readProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    // Reads at most 64 32-bit units from offset 0, without deleting. A failed request gives null,
    // and an absent property gives a reply of length 0.
    xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, name, type, 0, 64);
    return PropertyReply(xcb_get_property_reply(connection, cookie, nullptr), &std::free);
}

bool hasState(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t state, xcb_atom_t wanted)
{
    PropertyReply states = readProperty(connection, window, state, XCB_ATOM_ATOM);
    if (!states)
        return false;
    auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(states.get()));
    // The value length is in bytes, so 12 bytes are 3 atoms.
    int count = xcb_get_property_value_length(states.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == wanted)
            return true;
    return false;
}

} // namespace

// Properties are set first, for a window the manager has yet to map; client messages follow for a
// mapped one; the final flush sends xcb's buffered requests. winId() creates the native window if
// there is none yet.
void showOnAllWorkspaces(QWidget& window)
{
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr)
        return;
    auto id = static_cast<xcb_window_t>(window.winId());
    xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY");
    // If any atom cannot be interned, the window is left unchanged.
    if (desktop == XCB_ATOM_NONE || state == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE)
        return;
    // Replaces the desktop with one 32-bit CARDINAL. The sticky state is appended only when
    // absent, so repeated calls add no duplicates.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
    // Appended, so that the states Qt keeps there (above others, skip taskbar) stay.
    if (!hasState(connection, id, state, sticky))
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &sticky);
    if (window.isVisible()) {
        askManager(connection, id, desktop, kAllDesktops, 0);
        askManager(connection, id, state, kStateAdd, sticky);
    }
    xcb_flush(connection);
}

bool isOnAllWorkspaces(const QWidget& window)
{
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr)
        return false;
    auto id = static_cast<xcb_window_t>(window.winId());
    PropertyReply desktop = readProperty(connection, id, atom(connection, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL);
    // At least 4 bytes must be present before the first value is read as the desktop number.
    if (!desktop || xcb_get_property_value_length(desktop.get()) < 4
        || *static_cast<const std::uint32_t*>(xcb_get_property_value(desktop.get())) != kAllDesktops)
        return false;
    return hasState(connection, id, atom(connection, "_NET_WM_STATE"), atom(connection, "_NET_WM_STATE_STICKY"));
}

} // namespace veloxa::app
