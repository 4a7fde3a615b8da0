#pragma once

// The desktop's notices and launcher badge over the session bus (GIO D-Bus),
// in a library of its own (geminor_platform_desktop) so that only the
// application links GLib:
// - a notice is org.freedesktop.Notifications.Notify from "Geminor" with the
//   sound hint "complete"; a notice with the request id of an earlier one
//   replaces it on screen (replaces_id);
// - the badge is the com.canonical.Unity.LauncherEntry Update signal for the
//   application's desktop entry, count-visible false for a count of 0.
// Calls run on a queue of their own, so the caller never waits for the bus.
// Without a session bus the first call logs one DEBUG line and nothing is
// shown; a notification server that is missing or refuses is not reported.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/DesktopNotifier.h"
#include "platform/SerialQueue.h"

using GDBusConnection = struct _GDBusConnection;

namespace geminor::platform {

class DesktopNotifications {
public:
    static constexpr const char* applicationName = "Geminor";
    static constexpr const char* launcherURI = "application://app.norvale.geminor.desktop";
    static constexpr const char* soundName = "complete";
    static constexpr const char* iconName = "app.norvale.geminor";

    // `debugLog` receives the line about a missing bus (the platform layer
    // has no log of its own).
    explicit DesktopNotifications(std::function<void(const std::string&)> debugLog);
    // Sends what was already asked for, then closes the connection.
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    void notify(const DesktopNotifier::Notice& notice);
    void setBadgeCount(std::int64_t count);
    // Waits until everything asked for so far has gone to the bus.
    void waitUntilSent();

private:
    // On the queue: the connection, made on first use; nullptr without a bus.
    GDBusConnection* connection();

    std::function<void(const std::string&)> debugLog_;
    GDBusConnection* connection_ = nullptr;
    bool connectionTried_ = false;
    // The server's id of the notice last shown per request id.
    std::map<std::string, std::uint32_t> shownIDs_;
    SerialQueue queue_{"app.norvale.geminor.notifications"};
};

// Fills the notifier's badge and notice from `notifications`, which the
// notifier's functions keep alive.
void provideDesktopNotifications(DesktopNotifier& notifier, std::shared_ptr<DesktopNotifications> notifications);

}  // namespace geminor::platform
