#pragma once

// What the tests on a real X server share: a connection of the test's own that reads what the app wrote and
// plays the window manager's, the tray's and the compositor's part, and a tray of that kind.

#include "test_support.hpp"

#include <QElapsedTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veloxa::app {

template <typename T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

// The test's own connection to the X server: it reads what Qt wrote and plays the window manager's, the
// tray's and the compositor's part where a test needs one.
class XClient {
public:
    XClient() : connection_(xcb_connect(nullptr, &screenNumber_))
    {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int n = screenNumber_; n > 0; --n)
            xcb_screen_next(&screens);
        screen_ = screens.data;
    }
    ~XClient() { xcb_disconnect(connection_); }

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }
    int screenNumber() const { return screenNumber_; }

    xcb_atom_t atom(const std::string& name) const
    {
        XReply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t {XCB_ATOM_NONE};
    }

    // A property of 32-bit values, its first `longs` of them.
    std::vector<std::uint32_t> property(xcb_window_t window, const std::string& name, std::uint32_t longs = 64) const
    {
        XReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, longs), nullptr),
            &std::free);
        if (!reply || reply->format != 32)
            return {};
        auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
    }

    bool propertyHolds(xcb_window_t window, const std::string& name, const std::string& value) const
    {
        std::vector<std::uint32_t> values = property(window, name);
        return std::find(values.begin(), values.end(), atom(value)) != values.end();
    }

    bool mapped(xcb_window_t window) const
    {
        XReply<xcb_get_window_attributes_reply_t> reply(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr), &std::free);
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    void clientMessage(xcb_window_t to, xcb_window_t about, const std::string& type, std::vector<std::uint32_t> data,
                       std::uint32_t mask = 0)
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = about;
        event.type = atom(type);
        for (std::size_t i = 0; i < data.size() && i < 5; ++i)
            event.data.data32[i] = data[i];
        xcb_send_event(connection_, 0, to, mask, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    xcb_window_t newWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height)
    {
        xcb_window_t window = xcb_generate_id(connection_);
        std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root(), x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_EVENT_MASK, &events);
        xcb_flush(connection_);
        return window;
    }

    // Hands each event of this connection that has arrived to `handle`.
    void drain(const std::function<void(xcb_generic_event_t*)>& handle)
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if (handle)
                handle(event);
            std::free(event);
        }
    }

    // Spins Qt's event loop, handing each event of this connection to `handle`, until `done` or 5 s.
    bool pumpUntil(const std::function<bool()>& done, const std::function<void(xcb_generic_event_t*)>& handle = {})
    {
        return test::waitFor([&] {
            drain(handle);
            return done();
        });
    }

    void pumpFor(int ms, const std::function<void(xcb_generic_event_t*)>& handle)
    {
        QElapsedTimer clock;
        clock.start();
        pumpUntil([&] { return clock.elapsed() >= ms; }, handle);
    }

private:
    int screenNumber_ = 0;
    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
};

// A tray of the test's own, as an XEmbed system tray works: it owns the tray selection, says so
// to every client, and takes in the icon windows that ask to dock.
class FakeTray {
public:
    explicit FakeTray(XClient& x) : x_(x), window_(x.newWindow(0, 0, 200, 32))
    {
        xcb_map_window(x.connection(), window_);
        std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(x.screenNumber());
        xcb_set_selection_owner(x.connection(), window_, x.atom(selection), XCB_CURRENT_TIME);
        x.clientMessage(x.root(), x.root(), "MANAGER", {XCB_CURRENT_TIME, x.atom(selection), window_, 0, 0},
                        XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    }
    // The tray goes away, as when its program ends: its window, and with it the selection.
    ~FakeTray()
    {
        // What the X server does with a docked icon when its tray's program ends: back to the root window.
        if (icon != XCB_WINDOW_NONE)
            xcb_reparent_window(x_.connection(), icon, x_.root(), 0, 0);
        xcb_destroy_window(x_.connection(), window_);
        xcb_flush(x_.connection());
    }
    FakeTray(const FakeTray&) = delete;
    FakeTray& operator=(const FakeTray&) = delete;

    void handle(xcb_generic_event_t* event)
    {
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return;
        auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (message->type != x_.atom("_NET_SYSTEM_TRAY_OPCODE") || message->data.data32[1] != 0)
            return;
        icon = message->data.data32[2];
        xcb_reparent_window(x_.connection(), icon, window_, 0, 0);
        xcb_map_window(x_.connection(), icon);
        xcb_flush(x_.connection());
    }

    // A click with the first button in the middle of the icon.
    void click()
    {
        for (std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
            xcb_button_press_event_t event {};
            event.response_type = type;
            event.detail = 1;
            event.root = x_.root();
            event.event = icon;
            event.child = XCB_WINDOW_NONE;
            event.event_x = 8;
            event.event_y = 8;
            event.same_screen = 1;
            if (type == XCB_BUTTON_RELEASE)
                event.state = XCB_BUTTON_MASK_1;
            std::uint32_t mask = type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE;
            xcb_send_event(x_.connection(), 0, icon, mask, reinterpret_cast<const char*>(&event));
        }
        xcb_flush(x_.connection());
    }

    xcb_window_t icon = XCB_WINDOW_NONE;

private:
    XClient& x_;
    xcb_window_t window_;
};

} // namespace veloxa::app
