/*
 * Keeps a published mirror of each preference in step with the stored settings. The constructor
 * fills the mirrors from the settings; after that each setter goes through writeBack, which
 * updates the mirror, changes one stored field and saves, and some setters then apply or announce
 * the value. Database figures take another path: they are gathered on a worker and published back
 * through the main executor. Exclude patterns are text in the mirror but a list in the settings,
 * with two static functions converting between them.
 */
#include "PreferencesManager.h"

#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLocations.h"
#include "platform/WorkerPool.h"
#include "scan/database/ProcessedFilesDatabase.h"

#include <sys/stat.h>

namespace geminor {

namespace {

// Refreshes may overlap (the window opens while a reset completes); two lanes
// let a quick one pass one that waits for a busy database queue.
platform::WorkerPool& statsWorkers()
{
    static auto* pool = new platform::WorkerPool("app.norvale.geminor.settings.stats", 2);  // lives for the process
    return *pool;
}

// Gives 0 for a file that is missing, cannot be examined or is not a regular file, so a database
// not yet created counts as empty.
std::uint64_t fileSize(const std::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

PreferencesManager::PreferencesManager(Services services) : PreferencesManager(SettingsManager::shared(), std::move(services))
{
}

PreferencesManager::PreferencesManager(SettingsManager& manager, Services services)
    : settingsManager(manager), services_(std::move(services))
{
    // Only services left unset get the defaults, so a caller can supply its own counter or file
    // and keep the shared database out of it.
    if (!services_.countAssets)
        services_.countAssets = [] { return ProcessedFilesDatabase::shared().statistics().assets; };
    if (services_.databaseFile.empty())
        services_.databaseFile = platform::SystemLocations::applicationSupport() / "geminor.db";

    // The mirrors are set directly rather than through the setters, so loading neither saves the
    // settings again nor posts notifications.
    const AppSettings::Preferences stored = settingsManager.settings.value().preferences;
    appearanceMode.set(stored.appearanceMode);
    debugLogging.set(stored.debugLogging);
    // From here on the log follows the stored preference.
    LogManager::shared().setDebugEnabled(stored.debugLogging);
    hashVerification.set(stored.hashVerification);
    verifyInBackground.set(stored.verifyInBackground);
    fullHashThresholdKB.set(stored.fullHashThresholdKB);
    samplePoints.set(stored.samplePoints);
    hashWorkers.set(stored.hashWorkers);
    enumerationWorkers.set(stored.enumerationWorkers);
    nasHelperHashWorkers.set(stored.nasHelperHashWorkers);
    nasHelperEnumerationWorkers.set(stored.nasHelperEnumerationWorkers);
    usePrivilegedHelper.set(stored.usePrivilegedHelper);
    // Rebuilt from the stored list, so blank lines and outer spaces typed in an earlier session do
    // not come back.
    excludePatternsText.set(textFromPatterns(stored.excludePatterns));
    minimumFileSize.set(stored.minimumFileSize);
    excludedDirectories.set(stored.excludedDirectories);
    // Read through the settings manager's own accessor, unlike its neighbours, which come from the
    // copied preferences.
    cleanupMode.set(settingsManager.cleanupMode());
    recoverSpaceImmediately.set(stored.recoverSpaceImmediately);
    reportFormat.set(stored.reportFormat);
}

// The mirror changes first, so its subscribers run before the settings hold the new value; code
// that reads the settings from such a handler still finds the old one. The value is passed on by
// copy to the mirror because the store step needs it again.
template <class T, class Store>
void PreferencesManager::writeBack(platform::Published<T>& mirror, T value, Store store)
{
    mirror.set(value);
    // Only this field changes, so what other code stored meanwhile stays.
    settingsManager.updatePreferences([&](AppSettings::Preferences& preferences) { store(preferences, value); });
    settingsManager.save();
}

void PreferencesManager::setAppearanceMode(AppearanceMode value)
{
    writeBack(appearanceMode, value, [](auto& p, auto v) { p.appearanceMode = v; });
    // The window look and the notification come after the save, so a listener that reads the
    // settings finds the new mode.
    if (services_.applyAppearance)
        services_.applyAppearance(value);
    platform::NotificationCenter::defaultCenter().post("AppearanceModeChanged");
}

void PreferencesManager::setDebugLogging(bool value)
{
    writeBack(debugLogging, value, [](auto& p, auto v) { p.debugLogging = v; });
    LogManager::shared().setDebugEnabled(value);
    LogManager::info(value ? "Debug logging has been enabled by the user." : "Debug logging has been disabled.");
}

void PreferencesManager::setHashVerification(HashVerification value)
{
    writeBack(hashVerification, value, [](auto& p, auto v) { p.hashVerification = v; });
}

void PreferencesManager::setVerifyInBackground(bool value)
{
    writeBack(verifyInBackground, value, [](auto& p, auto v) { p.verifyInBackground = v; });
    // The new value travels as a bool inside std::any, so a receiver has to cast it to exactly
    // that type.
    platform::NotificationCenter::defaultCenter().post("VerifyInBackgroundChanged", {}, std::any(value));
}

void PreferencesManager::setFullHashThresholdKB(std::int64_t value)
{
    writeBack(fullHashThresholdKB, value, [](auto& p, auto v) { p.fullHashThresholdKB = v; });
}

void PreferencesManager::setSamplePoints(std::int64_t value)
{
    writeBack(samplePoints, value, [](auto& p, auto v) { p.samplePoints = v; });
}

void PreferencesManager::setHashWorkers(std::int64_t value)
{
    writeBack(hashWorkers, value, [](auto& p, auto v) { p.hashWorkers = v; });
}

void PreferencesManager::setEnumerationWorkers(std::int64_t value)
{
    writeBack(enumerationWorkers, value, [](auto& p, auto v) { p.enumerationWorkers = v; });
}

void PreferencesManager::setNasHelperHashWorkers(std::int64_t value)
{
    writeBack(nasHelperHashWorkers, value, [](auto& p, auto v) { p.nasHelperHashWorkers = v; });
}

void PreferencesManager::setNasHelperEnumerationWorkers(std::int64_t value)
{
    writeBack(nasHelperEnumerationWorkers, value, [](auto& p, auto v) { p.nasHelperEnumerationWorkers = v; });
}

void PreferencesManager::setUsePrivilegedHelper(bool value)
{
    writeBack(usePrivilegedHelper, value, [](auto& p, auto v) { p.usePrivilegedHelper = v; });
}

void PreferencesManager::setExcludePatternsText(std::string value)
{
    // The editor keeps the text as typed; only the stored list is normalised.
    writeBack(excludePatternsText, std::move(value),
              [](auto& p, const std::string& v) { p.excludePatterns = patternsFromText(v); });
}

void PreferencesManager::setMinimumFileSize(std::uint64_t value)
{
    writeBack(minimumFileSize, value, [](auto& p, auto v) { p.minimumFileSize = v; });
}

void PreferencesManager::setExcludedDirectories(std::vector<std::string> value)
{
    writeBack(excludedDirectories, std::move(value),
              [](auto& p, const std::vector<std::string>& v) { p.excludedDirectories = v; });
}

void PreferencesManager::setCleanupMode(CleanupMode value)
{
    writeBack(cleanupMode, value, [](auto& p, auto v) { p.cleanupMode = v; });
}

void PreferencesManager::setRecoverSpaceImmediately(bool value)
{
    writeBack(recoverSpaceImmediately, value, [](auto& p, auto v) { p.recoverSpaceImmediately = v; });
}

void PreferencesManager::setReportFormat(ReportFormat value)
{
    writeBack(reportFormat, value, [](auto& p, auto v) { p.reportFormat = v; });
}

void PreferencesManager::refreshDatabaseStats(std::function<void()> finished)
{
    // A weak reference lets the manager be destroyed while a count is waiting. It is empty if no
    // shared_ptr owns the manager, and then the figures are not published.
    std::weak_ptr<PreferencesManager> weak = weak_from_this();
    // The counter and the file path are copied into the task, so the worker does not touch the
    // manager from its own thread.
    statsWorkers().add([weak, countAssets = services_.countAssets, file = services_.databaseFile,
                        finished = std::move(finished)]() mutable {
        const std::int64_t count = countAssets();
        const std::uint64_t size = fileSize(file);
        platform::MainExecutor::shared().post([weak, count, size, finished = std::move(finished)] {
            if (auto self = weak.lock()) {
                self->databaseFileCount.set(count);
                self->databaseSizeBytes.set(size);
            }
            // Runs even when the manager is gone, so a caller waiting for the end of the refresh
            // still hears of it, and after both figures are set when it is not.
            if (finished)
                finished();
        });
    });
}

// Takes one pattern per line, trims spaces and tabs at both ends and drops lines with nothing
// else, keeping order and duplicates. "*.tmp", a blank line and "  cache " give "*.tmp" and
// "cache".
std::vector<std::string> PreferencesManager::patternsFromText(const std::string& text)
{
    std::vector<std::string> patterns;
    std::size_t start = 0;
    // Start may equal the size, which happens for empty text or after a final newline; that pass
    // yields an empty piece, which is dropped. The next start is then past the size and ends the
    // loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        const auto first = piece.find_first_not_of(" \t");
        if (first != std::string::npos) {
            const auto last = piece.find_last_not_of(" \t");
            // In "  cache " first is 2 and last is 6, so 5 characters are kept.
            patterns.push_back(piece.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return patterns;
}

// Puts a newline between patterns but none after the last, so "a" and "b" become "a\nb" and an
// empty list becomes empty text.
std::string PreferencesManager::textFromPatterns(const std::vector<std::string>& patterns)
{
    std::string text;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += patterns[i];
    }
    return text;
}

}  // namespace geminor
