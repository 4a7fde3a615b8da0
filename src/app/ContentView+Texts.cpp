/*
 * Builds the wording for the cleanup modes and for the scan, import and cleanup messages. The
 * three mode labels come from one set of texts picked by the stored cleanup mode, which is read
 * again at each call, so a changed setting shows the next time a label is asked for. The message
 * functions work from their arguments alone and return plain std::string text, leaving it to the
 * caller to show it.
 */
#include "app/ContentView.h"

#include "foundation/SettingsManager.h"
#include "scan/engine/SourceManager.h"

namespace geminor::app {

namespace {

AppSettings::CleanupMode storedCleanupMode()
{
    return SettingsManager::shared().cleanupMode();
}

struct ModeTexts {
    const char* description;
    const char* shortLabel;
    const char* actionLabel;
};

ModeTexts storedModeTexts()
{
    switch (storedCleanupMode()) {
    case AppSettings::CleanupMode::trash:
        return {"Move to Trash", "Trash", "Move to Trash"};
    case AppSettings::CleanupMode::symlink:
        return {"Replace with symbolic link to primary", "Symlink", "Replace with Symlinks"};
    // Clone leaves the switch and takes the return below, which also gives the function a result
    // for a value outside the listed ones.
    case AppSettings::CleanupMode::clone:
        break;
    }
    return {"Replace with clone (saves disk space, keeps both paths)", "Clone", "Replace with Clones"};
}

}  // namespace

QString ContentView::cleanupModeDescription() { return tr(storedModeTexts().description); }
QString ContentView::cleanupModeShortLabel() { return tr(storedModeTexts().shortLabel); }
QString ContentView::cleanupActionLabel() { return tr(storedModeTexts().actionLabel); }

std::string ContentView::stopScanMessage(std::optional<platform::Date> scanStartedAt, platform::Date now)
{
    std::string message;
    // Without a start time the sentence about the running time is left out.
    if (scanStartedAt)
        message = "It has been running for " + SourceManager::formatDuration(now.timeIntervalSince(*scanStartedAt)) + ". ";
    return message +
           "Files hashed so far are saved and shown; the rest are hashed the next time you scan, so results are "
           "incomplete until then.";
}

std::string ContentView::replaceImportMessage(const std::vector<std::string>& sourceFolders)
{
    // Names the first folder alone, even when the report has several.
    const std::string folder = sourceFolders.empty() ? std::string("the source folder") : sourceFolders.front();
    return "This is a static imported report. Scanning will read and verify the files at \u201C" + folder +
           "\u201D, replacing the imported sets with live results.";
}

std::string ContentView::cleanupReportMessage(const std::optional<CleanupReport>& report)
{
    // No report gives an empty text.
    if (!report)
        return {};
    std::string message = std::to_string(report->succeededCount()) + " file(s) processed successfully.";
    const std::pair<std::int64_t, const char*> counts[] = {
        {report->failedCount(), " failed."},
        {report->crossVolumeSkippedCount(), " skipped (cross-volume)."},
        {report->protectedSkippedCount(), " skipped (protected)."},
        {report->readOnlySkippedCount(), " skipped (read-only volume)."},
        {report->sameFileSkippedCount(), " skipped (same file as the primary, via a symlink or hard link)."},
        {report->hashSkippedCount(), " skipped (not confirmed as duplicates)."},
        {report->changedSkippedCount(), " skipped (primary missing or file changed since the scan)."},
    };
    // Zero counts are left out: 3 succeeded, 1 failed and 2 protected reads "3 file(s) processed
    // successfully. 1 failed. 2 skipped (protected)."
    for (const auto& [count, text] : counts) {
        if (count > 0)
            message += " " + std::to_string(count) + text;
    }
    const auto folders = report->recoveryFolders();
    if (!folders.empty()) {
        message += " Originals saved to: ";
        // The separator goes before each folder but the first.
        for (std::size_t index = 0; index < folders.size(); ++index)
            message += (index ? ", " : "") + folders[index];
    }
    if (auto problems = report->problemSummary(5))
        message += "\n\n" + *problems;
    return message;
}

}  // namespace geminor::app
