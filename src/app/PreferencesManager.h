#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AppSettings.h"
#include "platform/Published.h"

namespace geminor {

class SettingsManager;

// The settings window's view model: one published mirror of each preference
// the window edits, filled from the stored preferences when it is made. Each
// setter stores its one field at once (no comparison, no delay) and then runs
// the preference's effect. Also holds the file database's two figures, read
// off the main thread by refreshDatabaseStats().
//
// Qt-free; lives on the main thread. Made with std::make_shared, because a
// refresh publishes through a weak handle: a view model released before its
// refresh ends stays untouched.
class PreferencesManager : public std::enable_shared_from_this<PreferencesManager> {
public:
    using AppearanceMode = AppSettings::AppearanceMode;
    using HashVerification = AppSettings::HashVerification;
    using CleanupMode = AppSettings::CleanupMode;
    using ReportFormat = AppSettings::ReportFormat;

    struct Services {
        // Gives every window the chosen appearance; none in headless use.
        std::function<void(AppearanceMode)> applyAppearance;
        // The number of assets the file database records; runs on a worker.
        // Default: the first figure of ProcessedFilesDatabase::shared().statistics().
        std::function<std::int64_t()> countAssets;
        // The database file whose size is shown. Default: "geminor.db" in
        // SystemLocations::applicationSupport().
        std::filesystem::path databaseFile;
    };

    // On SettingsManager::shared() (made on first use).
    explicit PreferencesManager(Services services = {});
    PreferencesManager(SettingsManager& settingsManager, Services services);
    PreferencesManager(const PreferencesManager&) = delete;
    PreferencesManager& operator=(const PreferencesManager&) = delete;

    SettingsManager& settingsManager;

    // The mirrors, in the stored preferences' order. Read them here; change
    // them only through the setters below.
    platform::Published<AppearanceMode> appearanceMode;
    platform::Published<bool> debugLogging;
    platform::Published<HashVerification> hashVerification;
    platform::Published<bool> verifyInBackground;
    platform::Published<std::int64_t> fullHashThresholdKB;
    platform::Published<std::int64_t> samplePoints;
    platform::Published<std::int64_t> hashWorkers;
    platform::Published<std::int64_t> enumerationWorkers;
    platform::Published<std::int64_t> nasHelperHashWorkers;
    platform::Published<std::int64_t> nasHelperEnumerationWorkers;
    platform::Published<bool> usePrivilegedHelper;
    platform::Published<std::string> excludePatternsText;
    platform::Published<std::uint64_t> minimumFileSize;
    platform::Published<std::vector<std::string>> excludedDirectories;
    platform::Published<CleanupMode> cleanupMode;
    platform::Published<bool> recoverSpaceImmediately;
    platform::Published<ReportFormat> reportFormat;

    // Written only by refreshDatabaseStats(); 0 until a refresh ends.
    platform::Published<std::int64_t> databaseFileCount{0};
    platform::Published<std::uint64_t> databaseSizeBytes{0};

    void setAppearanceMode(AppearanceMode value);
    void setDebugLogging(bool value);
    void setHashVerification(HashVerification value);
    void setVerifyInBackground(bool value);
    void setFullHashThresholdKB(std::int64_t value);
    void setSamplePoints(std::int64_t value);
    void setHashWorkers(std::int64_t value);
    void setEnumerationWorkers(std::int64_t value);
    void setNasHelperHashWorkers(std::int64_t value);
    void setNasHelperEnumerationWorkers(std::int64_t value);
    void setUsePrivilegedHelper(bool value);
    void setExcludePatternsText(std::string value);
    void setMinimumFileSize(std::uint64_t value);
    void setExcludedDirectories(std::vector<std::string> value);
    void setCleanupMode(CleanupMode value);
    void setRecoverSpaceImmediately(bool value);
    void setReportFormat(ReportFormat value);

    // Reads the two figures on a worker and publishes them on the main
    // thread, if this view model still exists then. Overlapping refreshes
    // each publish; the last to finish wins. `finished`, when given, runs on
    // the main thread after the figures were published (or dropped).
    void refreshDatabaseStats(std::function<void()> finished = {});

    // The stored pattern list of an edited text: split at line feeds, each
    // piece trimmed of blanks and tabs, empty pieces dropped.
    static std::vector<std::string> patternsFromText(const std::string& text);
    // One pattern a line, no line feed after the last.
    static std::string textFromPatterns(const std::vector<std::string>& patterns);

private:
    template <class T, class Store>
    void writeBack(platform::Published<T>& mirror, T value, Store store);

    Services services_;
};

}  // namespace geminor
