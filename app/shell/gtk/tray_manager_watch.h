#pragma once

#include <functional>

typedef struct _GdkWindow GdkWindow;

namespace vorlind {

// Whether the X11 display has a system tray (a client owning "_NET_SYSTEM_TRAY_S<screen>"),
// and a call when one appears (its "MANAGER" announcement on the root window). The X11
// tray icon is made only once there is a tray to take it: made without one, it loads GTK's
// style and draws an icon nobody sees. On a display that is not X11 the answer is always
// yes, and GTK decides.
//
// Threads: main thread; onArrived runs there, from the main loop.
class TrayManagerWatch {
public:
    explicit TrayManagerWatch(std::function<void()> onArrived);
    ~TrayManagerWatch();
    TrayManagerWatch(const TrayManagerWatch&) = delete;
    TrayManagerWatch& operator=(const TrayManagerWatch&) = delete;

    bool present() const;

    // GDK's event filter on the root window (an X event in, GDK_FILTER_CONTINUE out).
    static int filter(void* xevent, void* event, void* self);

private:
    std::function<void()> onArrived_;
    GdkWindow* root_ = nullptr;
    unsigned long selection_ = 0;
    unsigned long manager_ = 0;
};

}  // namespace vorlind
