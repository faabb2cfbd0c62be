#pragma once
// Questions to the D-Bus daemon itself.

#include <gio/gio.h>

namespace dictova::platform::glib {

// Whether some program holds `name` on `bus` now; false when the bus does not answer.
inline bool name_has_owner(GDBusConnection* bus, const char* name, int timeout_ms) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace dictova::platform::glib
