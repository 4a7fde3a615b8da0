/*
 * Reloads the duplicate list from the database and publishes it, one refresh at a time.
 * refreshDuplicates starts the read on a worker and finishRefresh applies it on the main thread,
 * starting one more pass if requests came in meanwhile. summarize and publishResults are the steps
 * that turn groups into totals and put them into the model. A generation number tells a refresh
 * overtaken by a reset, and the publication serial one overtaken by newer results.
 */
#include "model/GeminorModel.h"
#include "model/GroupBuilding.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "scan/database/ProcessedFilesDatabase.h"

namespace geminor {

AppSettings::Preferences GeminorModel::preferences() const
{
    // Fixed preferences win over the stored ones. Without them the settings are loaded on each
    // call, so a caller needing consistent values should keep the result.
    return fixedPreferences ? *fixedPreferences : AppSettings::load();
}

void GeminorModel::refreshDuplicates()
{
    assertMainThread();
    // Requests during a running refresh are merged: three of them set the same flag and lead to a
    // single further pass, which reads the changes behind all three.
    if (isRefreshingDuplicates) {
        needsAnotherRefresh = true;
        return;
    }
    isRefreshingDuplicates = true;
    refreshDeferred = false;
    // The refresh reads every change made so far; nothing older is owed a pass.
    suppressDatabaseNotificationCount = 0;
    // Both numbers are taken before the work is queued, so that they mark when this refresh was
    // asked for.
    const auto generation = ++refreshGeneration;
    const auto serial = ++publicationSerial_;
    const auto minimumSize = preferences().minimumFileSize;
    auto roots = sourceRootPaths;
    auto* database = &db;

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    TaskRunner::shared().run(
        TaskRunner::Priority::utility,
        [weakModel, generation, serial, minimumSize, roots = std::move(roots), database](const platform::CancellationFlag&) {
            auto rows = database->duplicateRows();
            const auto statistics = database->statistics(rows);
            auto result = summarize(buildGroups(rows, minimumSize, roots, *database), statistics);
            platform::MainExecutor::shared().post([weakModel, generation, serial, result = std::move(result)]() mutable {
                if (auto model = weakModel.lock())
                    model->finishRefresh(generation, serial, std::move(result));
            });
        });
}

void GeminorModel::finishRefresh(std::int64_t generation, std::int64_t serial, LoadedResults result)
{
    assertMainThread();
    // A reset came in meanwhile: it already cleared the refresh state, and a
    // newer refresh may own the flag now, so a stale end leaves it alone.
    if (generation != refreshGeneration)
        return;
    // A scan's publication asked for after this refresh read a newer
    // database; showing this one would bring back what that scan removed.
    if (serial > lastAppliedPublication_) {
        lastAppliedPublication_ = serial;
        publishResults(result);
        applyFilter();
    }

    // The flag is cleared before the next call, which would otherwise only note yet another
    // request and return. This also runs when the results were skipped as outdated.
    isRefreshingDuplicates = false;
    if (needsAnotherRefresh) {
        needsAnotherRefresh = false;
        refreshDuplicates();
    }
}

// Can run off the main thread, as it works on its arguments alone. The wasted bytes are summed
// from the groups, while the other totals come from the statistics passed in.
GeminorModel::LoadedResults GeminorModel::summarize(std::vector<DuplicateGroup> groups,
                                                    ProcessedFilesDatabase::Statistics statistics, SharedGroups snapshot)
{
    LoadedResults results;
    results.statistics = statistics;
    for (const auto& group : groups)
        results.wastedBytes += group.wastedSize;
    results.extensionCounts = extensionCounts(groups);
    // A snapshot given by the caller is reused; otherwise one is made here, which must happen
    // before the groups are moved out below.
    results.filterSnapshot = snapshot ? std::move(snapshot) : shareGroups(groups);
    results.groups = std::move(groups);
    return results;
}

// Moves the groups and the snapshot out of the results, so the same object cannot be published
// twice.
void GeminorModel::publishResults(LoadedResults& results)
{
    setDuplicateGroups(std::move(results.groups), std::move(results.filterSnapshot));
    totalAssets.set(results.statistics.assets);
    totalDuplicates.set(results.statistics.duplicateFiles);
    duplicateSetsTotal.set(results.statistics.duplicateGroups);
    totalWastedBytes.set(results.wastedBytes);
    fileExtensionCounts.set(results.extensionCounts);
    // Extensions that no longer occur are dropped from the filter, as a selection without matching
    // files would hide the list with nothing visible to deselect.
    setSelectedFileExtensions(restrictedToPresent(selectedFileExtensions_.value(), results.extensionCounts));
}

GeminorModel::Extensions GeminorModel::restrictedToPresent(
    const Extensions& selected, const std::vector<std::pair<std::string, std::int64_t>>& counts)
{
    Extensions kept;
    // With "jpg" and "raw" selected and counts for "jpg" and "png", only "jpg" is kept: "raw" has
    // no files now and "png" was not selected.
    for (const auto& [extension, count] : counts) {
        if (selected.count(extension))
            kept.insert(extension);
    }
    return kept;
}

}  // namespace geminor
