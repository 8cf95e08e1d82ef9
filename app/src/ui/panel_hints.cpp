// The panel's window-manager hints on X11, in the form every current manager and taskbar reads: the
// desktop number 0xFFFFFFFF ("all desktops") and the states sticky, above, skip-taskbar and skip-pager. An
// unmapped window gets them as properties; a mapped one also asks the manager through client messages to
// the root window, since a manager only reads the properties when it maps the window.

#include "ui/panel_hints.hpp"

#include "ui/x11_connection.hpp"

#include <QWidget>

#include <algorithm>
#include <array>

namespace veloxa::app {

namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
constexpr std::uint32_t kStateAdd = 1;
constexpr std::uint32_t kFromApplication = 1;

constexpr std::array kPanelStates {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                   "_NET_WM_STATE_SKIP_PAGER"};

} // namespace

void applyPanelHints(QWidget& window)
{
    xcb_connection_t* connection = x11::connection();
    if (connection == nullptr)
        return;
    auto id = static_cast<xcb_window_t>(window.winId());
    xcb_atom_t desktop = x11::atom(connection, "_NET_WM_DESKTOP");
    xcb_atom_t state = x11::atom(connection, "_NET_WM_STATE");
    if (desktop == XCB_ATOM_NONE || state == XCB_ATOM_NONE)
        return;
    std::array<xcb_atom_t, kPanelStates.size()> wanted {};
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        wanted[i] = x11::atom(connection, kPanelStates[i]);
        if (wanted[i] == XCB_ATOM_NONE)
            return;
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
    // Appended, so that the states Qt keeps there stay.
    std::vector<xcb_atom_t> present = x11::readAtoms(connection, id, state);
    for (xcb_atom_t atom : wanted)
        if (std::find(present.begin(), present.end(), atom) == present.end())
            xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &atom);
    if (window.isVisible()) {
        x11::sendToRoot(connection, id, desktop, {kAllDesktops, kFromApplication, 0, 0, 0});
        // A message carries two states.
        for (std::size_t i = 0; i < wanted.size(); i += 2)
            x11::sendToRoot(connection, id, state, {kStateAdd, wanted[i], wanted[i + 1], kFromApplication, 0});
    }
    xcb_flush(connection);
}

} // namespace veloxa::app
