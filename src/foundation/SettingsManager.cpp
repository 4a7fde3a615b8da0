/*
 * Loads the settings from user defaults into a published copy and writes them back as JSON.
 * updatePreferences changes only the published value and save() only stores what is published, so
 * a lasting change needs both calls, in that order. The constructor takes the same path for its
 * one-time change before it passes the debug switch to the log.
 */
#include "foundation/SettingsManager.h"

#include "foundation/LogManager.h"
#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace geminor {

SettingsManager& SettingsManager::shared()
{
    // Allocated and never deleted, so the reference stays valid even for code that runs during
    // exit.
    static SettingsManager* instance = new SettingsManager(platform::UserDefaults::standard());
    return *instance;
}

const AppSettings& SettingsManager::defaultSettings()
{
    static const AppSettings defaults;
    return defaults;
}

SettingsManager::SettingsManager(platform::UserDefaults& defaults)
    : userDefaults(defaults), settings(AppSettings::load(defaults).value_or(defaultSettings()))
{
    // A value that is stored but unreadable stays until the next save replaces it.
    if (!userDefaults.object(AppSettings::userDefaultsKey))
        save();

    // The flag is set and saved together with the two switches, so once stored it keeps this block
    // from undoing a later choice to turn watching on.
    if (!settings.value().preferences.manualScanDefaultsApplied) {
        updatePreferences([](AppSettings::Preferences& preferences) {
            preferences.isWatchingEnabled = false;
            preferences.usePolling = false;
            preferences.manualScanDefaultsApplied = true;
        });
        save();
        LogManager::info("Scanning is now manual by default: watching and periodic scanning turned off (once, for "
                         "settings from an earlier version)");
    }

    LogManager::shared().setDebugEnabled(settings.value().preferences.debugLogging);
}

AppSettings::CleanupMode SettingsManager::cleanupMode() const
{
    return settings.value().preferences.cleanupMode.value_or(defaultCleanupMode.value());
}

void SettingsManager::updatePreferences(const std::function<void(AppSettings::Preferences&)>& change)
{
    // Works on a copy: if the change throws, set() is not reached and the published value stays as
    // it was.
    auto changed = settings.value();
    change(changed.preferences);
    settings.set(std::move(changed));
}

bool SettingsManager::save()
{
    nlohmann::json encoded;
    try {
        // JSON has no room for these: refuse rather than store something that
        // no longer reads back.
        if (!std::isfinite(settings.value().preferences.scanIntervalSeconds))
            throw std::invalid_argument("scanIntervalSeconds is not a finite number");
        // A start time that is not set is fine; only one that is set gets checked.
        if (auto start = settings.value().preferences.scheduledStartTime;
            start && !std::isfinite(start->timeIntervalSince1970()))
            throw std::invalid_argument("scheduledStartTime is not a finite time");
        encoded = settings.value().encode();
        (void)encoded.dump();  // throws on text that is not UTF-8
    } catch (const std::exception& failure) {
        LogManager::error(std::string("Failed to encode settings: ") + failure.what());
        return false;
    }
    userDefaults.set(AppSettings::userDefaultsKey, std::move(encoded));
    LogManager::debug("Settings saved successfully as JSON.");
    return true;
}

}  // namespace geminor
