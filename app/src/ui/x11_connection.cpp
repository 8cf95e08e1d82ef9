// The X helpers: Qt's connection found through its native interface (no private Qt headers), atoms,
// properties and client messages to the root window.

#include "ui/x11_connection.hpp"

#include <QGuiApplication>

#include <cstring>

namespace veloxa::app::x11 {

xcb_connection_t* connection()
{
    // qGuiApp is null before the QGuiApplication exists, and nativeInterface gives null when the
    // platform is not X11, so both cases end in a null connection.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    // The second argument 0 lets the server create the atom for a new name; the reply is malloc'd
    // by xcb, hence std::free as its deleter.
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    if (!reply)
        return XCB_ATOM_NONE;
    return reply->atom;
}

xcb_window_t root(xcb_connection_t* connection)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // Steps screenNumber() times but never past the last screen: with DISPLAY ":0.1" and two
    // screens it moves once, and with a single screen it stays on the first.
    for (int n = screenNumber(); n > 0 && screens.rem > 1; --n)
        xcb_screen_next(&screens);
    if (screens.rem <= 0)
        return XCB_WINDOW_NONE;
    return screens.data->root;
}

int screenNumber()
{
    // The screen is the number after the first dot that follows the last colon: "host:0.1" gives
    // 1, ":0" has no dot and gives 0, and a dot before the colon is not looked at.
    QByteArray display = qgetenv("DISPLAY");
    int colon = display.lastIndexOf(':');
    int dot = display.indexOf('.', colon < 0 ? 0 : colon);
    if (colon < 0 || dot < 0)
        return 0;
    bool ok = false;
    int number = display.mid(dot + 1).toInt(&ok);
    // A tail that is not a number, or is negative, also falls back to screen 0.
    return ok && number >= 0 ? number : 0;
}

PropertyReply readProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    // Reads from offset 0 at most 64 four-byte units and leaves the property in place.
    xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, name, type, 0, 64);
    return PropertyReply(xcb_get_property_reply(connection, cookie, nullptr), &std::free);
}

std::vector<xcb_atom_t> readAtoms(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name)
{
    PropertyReply reply = readProperty(connection, window, name, XCB_ATOM_ATOM);
    // Atom lists are 32-bit values, so a missing property or one of another format gives an empty
    // list.
    if (!reply || reply->format != 32)
        return {};
    auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The value length comes in bytes, hence the division by four.
    int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<xcb_atom_t>(atoms, atoms + count);
}

void sendToRoot(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t type, const std::uint32_t (&data)[5])
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    for (int i = 0; i < 5; ++i)
        event.data.data32[i] = data[i];
    // The message goes to the root with propagate 0 and the substructure redirect and notify
    // masks; event.window names the window the message is about, not where it is sent.
    xcb_send_event(connection, 0, root(connection),
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
}

} // namespace veloxa::app::x11
