#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace geminor::platform {

// What the model may ask of the desktop when a scan ends. Each part is empty
// until someone provides it, and an empty part does nothing: headless runs
// and tests leave them out or record them. The application fills `playSound`
// and `isApplicationActive` from Qt; `DesktopNotifications` fills the badge
// and the notice over the session bus.
struct DesktopNotifier {
    struct Notice {
        std::string requestID;  // a later notice with the same id replaces the earlier one
        std::string title;
        std::string body;
    };

    std::function<void()> playSound;
    // Shows `count` on the launcher icon; 0 removes the badge.
    std::function<void(std::int64_t count)> setBadgeCount;
    std::function<bool()> isApplicationActive;
    std::function<void(const Notice&)> notify;
};

}  // namespace geminor::platform
