/*
 * Sends notices and badge counts to the session bus from one serial queue. Public calls copy their
 * data into a job and return, while the connection, the flag that it was tried and the map of
 * shown ids are touched only by jobs on that queue, which is why they need no lock. The destructor
 * and waitUntilSent queue a job and wait for it, so whatever was asked for earlier runs first.
 */
#include "platform/DesktopNotifications.h"

#include <gio/gio.h>

#include "platform/SessionBus.h"

namespace geminor::platform {

namespace {

constexpr int callTimeoutMilliseconds = 10'000;
constexpr const char* launcherObjectPath = "/app/norvale/geminor/launcher";

}  // namespace

DesktopNotifications::DesktopNotifications(std::function<void(const std::string&)> debugLog)
    : debugLog_(std::move(debugLog))
{
}

DesktopNotifications::~DesktopNotifications()
{
    queue_.sync([this] {
        if (connection_ == nullptr)
            return;
        // Messages may still sit in the connection's buffer; they are written out before the
        // reference is given up.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    });
}

GDBusConnection* DesktopNotifications::connection()
{
    // A failed attempt is remembered too, so later calls neither retry nor log again.
    if (connectionTried_)
        return connection_;
    connectionTried_ = true;
    std::string error;
    connection_ = openSessionBus(error);
    if (connection_ == nullptr && debugLog_)
        debugLog_("Desktop notifications unavailable: no session bus (" + error + ")");
    return connection_;
}

void DesktopNotifications::notify(const DesktopNotifier::Notice& notice)
{
    queue_.async([this, notice] {
        GDBusConnection* bus = connection();
        if (bus == nullptr)
            return;
        const auto previous = shownIDs_.find(notice.requestID);
        // 0 asks the server for a new notice; another number replaces the one with that id.
        const std::uint32_t replacesID = previous == shownIDs_.end() ? 0 : previous->second;

        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(soundName));
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The builders are used up here and the new variant is floating, so the call below takes
        // it over and nothing is freed by hand. The -1 leaves the display time to the server.
        GVariant* arguments = g_variant_new("(susss@as@a{sv}i)", applicationName, replacesID, iconName,
                                            notice.title.c_str(), notice.body.c_str(), g_variant_builder_end(&actions),
                                            g_variant_builder_end(&hints), -1);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify", arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr,
            &error);
        // Without a reply the stored id stays as it was.
        if (reply == nullptr) {
            g_error_free(error);
            return;
        }
        guint32 shownID = 0;
        g_variant_get(reply, "(u)", &shownID);
        g_variant_unref(reply);
        // Notices without a request id are not remembered, so they never replace one another.
        if (!notice.requestID.empty())
            shownIDs_[notice.requestID] = shownID;
    });
}

void DesktopNotifications::setBadgeCount(std::int64_t count)
{
    queue_.async([this, count] {
        GDBusConnection* bus = connection();
        if (bus == nullptr)
            return;
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        // A count of -3 is sent as 0 and hidden, like 0 itself.
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
        g_dbus_connection_emit_signal(bus, nullptr, launcherObjectPath, "com.canonical.Unity.LauncherEntry",
                                      "Update", g_variant_new("(s@a{sv})", launcherURI, g_variant_builder_end(&properties)),
                                      nullptr);
        // Emitting only queues the signal; the flush makes it leave before the job ends.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    });
}

void DesktopNotifications::waitUntilSent()
{
    queue_.sync([] {});
}

void provideDesktopNotifications(DesktopNotifier& notifier, std::shared_ptr<DesktopNotifications> notifications)
{
    notifier.setBadgeCount = [notifications](std::int64_t count) { notifications->setBadgeCount(count); };
    notifier.notify = [notifications](const DesktopNotifier::Notice& notice) { notifications->notify(notice); };
}

}  // namespace geminor::platform
