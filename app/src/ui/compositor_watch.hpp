#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>

namespace veloxa::app {

// Whether a compositing manager draws the desktop, so that the transparent pixels of a window show what
// lies beneath it, and when that changes. Without one, X shows those pixels black: the HUD then falls back
// to opaque shapes cut out by a window mask. On X11 the manager is whoever owns the selection
// _NET_WM_CM_S<screen>, and the X server reports every change of its owner (XFixes), so a compositor that
// starts or stops later is followed. Wayland always composites; so does the offscreen platform, which draws
// into memory.
class CompositorWatch : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // The watch of this process, made on first use (after the application object).
    static CompositorWatch& instance();

    bool active() const { return active_; }

Q_SIGNALS:
    void changed(bool active);

private:
    CompositorWatch();
    ~CompositorWatch() override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    bool ownerPresent() const;

    bool active_ = true;
    bool x11_ = false;
    std::uint32_t selection_ = 0;
    std::uint8_t selectionNotify_ = 0;
};

} // namespace veloxa::app
