// The compositor watch on X11: one look at the owner of the compositing manager's selection at start, then
// XFixes' selection events for every later change of its owner (set, its window destroyed, its client
// gone), read off Qt's own event stream by a native event filter. The events only prompt a fresh look at
// the owner, so that a burst of them settles on what is true now.

#include "ui/compositor_watch.hpp"

#include "ui/x11_connection.hpp"

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xfixes.h>

#include <string>

namespace veloxa::app {

CompositorWatch& CompositorWatch::instance()
{
    // Owned by the application object, so it goes before Qt's connection does.
    static CompositorWatch* watch = new CompositorWatch;
    return *watch;
}

CompositorWatch::CompositorWatch() : QObject(QCoreApplication::instance())
{
    xcb_connection_t* connection = x11::connection();
    if (connection == nullptr)
        return;
    std::string name = "_NET_WM_CM_S" + std::to_string(x11::screenNumber());
    selection_ = x11::atom(connection, name.c_str());
    x11_ = selection_ != XCB_ATOM_NONE;
    if (!x11_)
        return;
    active_ = ownerPresent();
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (xfixes == nullptr || !xfixes->present)
        return; // the state at start holds; no X server of today lacks the extension
    std::unique_ptr<xcb_xfixes_query_version_reply_t, decltype(&std::free)> version(
        xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 1, 0), nullptr), &std::free);
    selectionNotify_ = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    xcb_xfixes_select_selection_input(connection, x11::root(connection), selection_,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
            | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(connection);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

CompositorWatch::~CompositorWatch()
{
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool CompositorWatch::ownerPresent() const
{
    xcb_connection_t* connection = x11::connection();
    if (connection == nullptr)
        return active_;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection_), nullptr), &std::free);
    return reply && reply->owner != XCB_WINDOW_NONE;
}

bool CompositorWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (!x11_ || selectionNotify_ == 0 || eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != selectionNotify_)
        return false;
    if (reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event)->selection != selection_)
        return false;
    bool now = ownerPresent();
    if (now != active_) {
        active_ = now;
        Q_EMIT changed(active_);
    }
    // The event is ours alone: Qt's clipboard watches other selections.
    return true;
}

} // namespace veloxa::app
