#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Date.h"

namespace geminor {

namespace platform {
class UserDefaults;
}

// All user preferences in one value, stored in the standard user defaults
// under "app.norvale.geminor.preferences" as {"preferences": {...}}. Every
// reader calls load() and sees the last saved value; load() decodes the
// stored value again only after it changed.
struct AppSettings {
    static constexpr const char* userDefaultsKey = "app.norvale.geminor.preferences";

    // Stored by their raw strings; each allCases array is the order the
    // settings window offers them in.
    enum class AppearanceMode : std::uint8_t { automatic, light, dark };  // "auto", "light", "dark"
    enum class HashVerification : std::uint8_t { multisample, sha256, md5 };
    enum class CleanupMode : std::uint8_t { trash, symlink, clone };
    enum class ReportFormat : std::uint8_t { csv, pdf };

    static constexpr std::array<AppearanceMode, 3> allAppearanceModes = {
        AppearanceMode::automatic, AppearanceMode::light, AppearanceMode::dark};
    static constexpr std::array<HashVerification, 3> allHashVerifications = {
        HashVerification::multisample, HashVerification::sha256, HashVerification::md5};
    static constexpr std::array<CleanupMode, 3> allCleanupModes = {CleanupMode::trash, CleanupMode::symlink,
                                                                   CleanupMode::clone};
    static constexpr std::array<ReportFormat, 2> allReportFormats = {ReportFormat::csv, ReportFormat::pdf};

    // A default-constructed value holds every default.
    struct Preferences {
        AppearanceMode appearanceMode = AppearanceMode::automatic;
        bool startAtLogin = false;
        bool debugLogging = false;
        bool isWatchingEnabled = false;  // stored as "useFSEvents"
        bool usePolling = false;
        bool manualScanDefaultsApplied = true;
        double scanIntervalSeconds = 300.0;
        std::optional<platform::Date> scheduledStartTime;  // stored as seconds since 1970
        HashVerification hashVerification = HashVerification::sha256;
        bool verifyInBackground = false;
        // The installed add-on applications, as the system folders that every
        // scan skips hold the distribution's own.
        std::vector<std::string> excludedDirectories = {"/opt"};
        bool autoRenameOnDetection = false;
        bool usePrivilegedHelper = false;
        std::vector<std::string> excludePatterns = {".*", "*.tmp", ".DS_Store"};
        std::uint64_t minimumFileSize = 102400;  // bytes
        std::int64_t enumerationWorkers = 2;
        std::int64_t hashWorkers = 4;
        std::int64_t nasHelperHashWorkers = 16;
        std::int64_t nasHelperEnumerationWorkers = 4;
        std::int64_t samplePoints = 3;
        std::int64_t fullHashThresholdKB = 2048;
        // None until the user picks a mode: the mode in effect then follows
        // the source folders' volumes (SettingsManager::cleanupMode).
        std::optional<CleanupMode> cleanupMode;
        bool recoverSpaceImmediately = false;
        bool confirmCleanSelected = true;
        bool confirmCleanAll = true;
        bool confirmBatchCleanup = true;
        ReportFormat reportFormat = ReportFormat::csv;
        std::optional<std::string> lastSourcePath;

        // The store accepts any count; users read zero or less as a fixed
        // fallback (for the threshold 1024, not its default 2048).
        std::int64_t effectiveEnumerationWorkers() const { return enumerationWorkers > 0 ? enumerationWorkers : 2; }
        std::int64_t effectiveHashWorkers() const { return hashWorkers > 0 ? hashWorkers : 4; }
        std::int64_t effectiveNASHelperHashWorkers() const { return nasHelperHashWorkers > 0 ? nasHelperHashWorkers : 16; }
        std::int64_t effectiveNASHelperEnumerationWorkers() const
        {
            return nasHelperEnumerationWorkers > 0 ? nasHelperEnumerationWorkers : 4;
        }
        std::int64_t effectiveSamplePoints() const { return samplePoints > 0 ? samplePoints : 3; }
        std::int64_t effectiveFullHashThresholdKB() const { return fullHashThresholdKB > 0 ? fullHashThresholdKB : 1024; }

        bool operator==(const Preferences&) const = default;
    };

    Preferences preferences;

    bool operator==(const AppSettings&) const = default;

    // The stored preferences, or the defaults when nothing is stored or the
    // stored value cannot be read. Never writes. Any thread; reads the
    // standard user defaults on every call.
    static Preferences load();
    // The value stored in `defaults`, or nullopt when nothing is stored or it
    // cannot be read.
    static std::optional<AppSettings> load(const platform::UserDefaults& defaults);

    // {"preferences": {...}}: every field under its key, the three optional ones
    // only when present.
    nlohmann::json encode() const;
    // The whole decode fails on a value of the wrong type or an unknown
    // enumeration string; absent keys keep their defaults (see the .cpp for
    // the two exceptions); unknown keys are ignored.
    static std::optional<AppSettings> decode(const nlohmann::json& stored);
};

std::string_view rawValue(AppSettings::AppearanceMode value);
std::string_view rawValue(AppSettings::HashVerification value);
std::string_view rawValue(AppSettings::CleanupMode value);
std::string_view rawValue(AppSettings::ReportFormat value);

std::optional<AppSettings::AppearanceMode> appearanceModeFromRawValue(std::string_view raw);
std::optional<AppSettings::HashVerification> hashVerificationFromRawValue(std::string_view raw);
std::optional<AppSettings::CleanupMode> cleanupModeFromRawValue(std::string_view raw);
std::optional<AppSettings::ReportFormat> reportFormatFromRawValue(std::string_view raw);

}  // namespace geminor
