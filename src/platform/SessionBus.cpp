/*
 * Looks up the session bus address and then opens a connection to it for the caller alone; both
 * steps block and share one error slot.
 */
#include "platform/SessionBus.h"

#include <gio/gio.h>

namespace geminor::platform {

GDBusConnection* openSessionBus(std::string& error)
{
    GError* failure = nullptr;
    GDBusConnection* connection = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (address != nullptr) {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        g_free(address);
    }
    // Null after either step failed; a failed lookup skips the connect, so `failure` holds at most
    // one error.
    if (connection == nullptr) {
        error = failure != nullptr && failure->message != nullptr ? failure->message : "unknown error";
        if (failure != nullptr)
            g_error_free(failure);
    }
    return connection;
}

}  // namespace geminor::platform
