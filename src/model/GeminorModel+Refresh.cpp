#include "model/GeminorModel.h"
#include "model/GroupBuilding.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "scan/database/ProcessedFilesDatabase.h"

namespace geminor {

AppSettings::Preferences GeminorModel::preferences() const
{
    return fixedPreferences ? *fixedPreferences : AppSettings::load();
}

void GeminorModel::refreshDuplicates()
{
    assertMainThread();
    if (isRefreshingDuplicates) {
        needsAnotherRefresh = true;
        return;
    }
    isRefreshingDuplicates = true;
    refreshDeferred = false;
    // The refresh reads every change made so far; nothing older is owed a pass.
    suppressDatabaseNotificationCount = 0;
    const auto generation = ++refreshGeneration;
    const auto minimumSize = preferences().minimumFileSize;
    auto roots = sourceRootPaths;
    auto* database = &db;

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    TaskRunner::shared().run(
        TaskRunner::Priority::utility,
        [weakModel, generation, minimumSize, roots = std::move(roots), database](const platform::CancellationFlag&) {
            auto rows = database->duplicateRows();
            std::erase_if(rows, [minimumSize](const ProcessedFilesDatabase::DuplicateRow& row) {
                return row.paths.empty() ? minimumSize > 0 : row.paths.front().fileSize < minimumSize;
            });
            RefreshResult result;
            result.groups = buildGroups(rows, 0, roots, *database);
            result.statistics = database->statistics();
            for (const auto& group : result.groups)
                result.wastedBytes += group.wastedSize;
            result.extensionCounts = extensionCounts(result.groups);
            platform::MainExecutor::shared().post([weakModel, generation, result = std::move(result)]() mutable {
                if (auto model = weakModel.lock())
                    model->finishRefresh(generation, std::move(result));
            });
        });
}

void GeminorModel::finishRefresh(std::int64_t generation, RefreshResult result)
{
    assertMainThread();
    // A reset came in meanwhile: it already cleared the refresh state, and a
    // newer refresh may own the flag now, so a stale end leaves it alone.
    if (generation != refreshGeneration)
        return;
    setDuplicateGroups(std::move(result.groups));
    totalAssets.set(result.statistics.assets);
    totalDuplicates.set(result.statistics.duplicateFiles);
    duplicateSetsTotal.set(result.statistics.duplicateGroups);
    totalWastedBytes.set(result.wastedBytes);
    fileExtensionCounts.set(result.extensionCounts);
    setSelectedFileExtensions(restrictedToPresent(selectedFileExtensions_.value(), result.extensionCounts));
    applyFilter();

    isRefreshingDuplicates = false;
    if (needsAnotherRefresh) {
        needsAnotherRefresh = false;
        refreshDuplicates();
    }
}

GeminorModel::Extensions GeminorModel::restrictedToPresent(
    const Extensions& selected, const std::vector<std::pair<std::string, std::int64_t>>& counts)
{
    Extensions kept;
    for (const auto& [extension, count] : counts) {
        if (selected.count(extension))
            kept.insert(extension);
    }
    return kept;
}

}  // namespace geminor
