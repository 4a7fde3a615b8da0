#pragma once

#include <functional>

#include "foundation/AppSettings.h"
#include "platform/Published.h"

namespace geminor {

namespace platform {
class UserDefaults;
}

// Holds the observable copy of the settings for the settings window, the
// main window and the model, and writes the whole value back on save().
// Belongs to the main thread. On creation it stores the defaults when nothing
// is stored yet, and turns watching and periodic scanning off once for
// settings written before scanning became manual by default.
class SettingsManager {
public:
    // The single instance on the standard user defaults, created on first use.
    static SettingsManager& shared();

    // An instance on other defaults, for tests and tools; the application
    // uses shared().
    explicit SettingsManager(platform::UserDefaults& defaults);
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // Every default, built once.
    static const AppSettings& defaultSettings();

    platform::UserDefaults& userDefaults;
    platform::Published<AppSettings> settings;
    // The cleanup mode while the user has picked none: clones when every
    // source folder's volume supports them, otherwise Move to Trash. The
    // model sets it whenever it has checked the source folders; never stored.
    platform::Published<AppSettings::CleanupMode> defaultCleanupMode{AppSettings::CleanupMode::trash};

    // The mode a cleanup uses now: the one the user picked, else the default above.
    AppSettings::CleanupMode cleanupMode() const;

    // Changes the preferences in place and publishes the result; save() stores it.
    void updatePreferences(const std::function<void(AppSettings::Preferences&)>& change);

    // Stores the whole settings value; false (after logging why) when it
    // could not be encoded, the stored value then stays as it was.
    bool save();
};

}  // namespace geminor
