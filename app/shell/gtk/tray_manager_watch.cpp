/*
 * Finds out whether this X11 screen has a tray and reports one that arrives later. The constructor
 * resolves the two atoms and hooks filter() into the root window's events; from then on a matching
 * announcement calls onArrived_, while present() asks the X server directly. A null root_ means
 * there is nothing to watch, and the destructor and present() both go by it.
 */
#include "app/shell/gtk/tray_manager_watch.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <string>

namespace vorlind {

namespace {

GdkFilterReturn filterOf(GdkXEvent* xevent, GdkEvent* event, gpointer self);

}  // namespace

TrayManagerWatch::TrayManagerWatch(std::function<void()> onArrived)
    : onArrived_(std::move(onArrived)) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int number = gdk_x11_screen_get_screen_number(screen);
    G_GNUC_END_IGNORE_DEPRECATIONS
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(number);
    selection_ = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
    manager_ = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
    root_ = gdk_screen_get_root_window(screen);
    // A tray announces itself to the root window's structure listeners.
    gdk_window_set_events(
        root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_STRUCTURE_MASK));
    // GDK keeps this raw pointer, so the destructor has to remove the filter with the same
    // function and data.
    gdk_window_add_filter(root_, filterOf, this);
}

TrayManagerWatch::~TrayManagerWatch() {
    if (root_ != nullptr) gdk_window_remove_filter(root_, filterOf, this);
}

bool TrayManagerWatch::present() const {
    if (root_ == nullptr) return true;
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(root_));
    // Asked anew on each call, so a tray that has left since is noticed.
    return XGetSelectionOwner(x, static_cast<Atom>(selection_)) != None;
}

int TrayManagerWatch::filter(void* xevent, void*, void* data) {
    auto* self = static_cast<TrayManagerWatch*>(data);
    const auto* e = static_cast<const XEvent*>(xevent);
    // Managers of other selections send MANAGER messages too. The second data word names the
    // selection taken, so only this screen's tray passes.
    if (e->type == ClientMessage && e->xclient.message_type == static_cast<Atom>(self->manager_) &&
        static_cast<Atom>(e->xclient.data.l[1]) == static_cast<Atom>(self->selection_) &&
        self->onArrived_)
        self->onArrived_();
    return GDK_FILTER_CONTINUE;
}

namespace {

GdkFilterReturn filterOf(GdkXEvent* xevent, GdkEvent* event, gpointer self) {
    return static_cast<GdkFilterReturn>(TrayManagerWatch::filter(xevent, event, self));
}

}  // namespace

}  // namespace vorlind
