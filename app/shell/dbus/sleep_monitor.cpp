/*
 * Turns logind's PrepareForSleep signal into didWake. The constructor subscribes with this as the
 * callback's data, so the destructor unsubscribes before it gives up the connection.
 */
#include "app/shell/dbus/sleep_monitor.h"

#include <gio/gio.h>

namespace vorlind {

SleepMonitor::SleepMonitor() {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (connection_ == nullptr) return;
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            // Starts as TRUE so that a signal with anything but one boolean as its argument counts
            // as no wake.
            gboolean sleeping = TRUE;
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
                g_variant_get(parameters, "(b)", &sleeping);
            if (!sleeping) static_cast<SleepMonitor*>(data)->didWake.emit();
        },
        this, nullptr);
}

SleepMonitor::~SleepMonitor() {
    if (connection_ == nullptr) return;
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_object_unref(connection_);
}

}  // namespace vorlind
