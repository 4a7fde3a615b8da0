#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/GroupBuilding.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "scan/database/ScanCache.h"

namespace geminor {

namespace {

std::string seconds(double value, const char* format)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string describe(const std::optional<platform::Date>& date)
{
    if (!date)
        return "unknown";
    const auto clock = static_cast<std::time_t>(date->timeIntervalSince1970());
    std::tm utc{};
    ::gmtime_r(&clock, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// The sets as the database recorded them: the stored clone flags stand until
// the next refresh or scan looks at the volumes again.
std::vector<DuplicateGroup> groupsAsStored(std::vector<ProcessedFilesDatabase::DuplicateRow> rows)
{
    std::vector<DuplicateGroup> groups;
    groups.reserve(rows.size());
    for (auto& row : rows) {
        std::vector<DuplicatePath> copies;
        copies.reserve(row.paths.size());
        for (const auto& entry : row.paths)
            copies.push_back(copyFromRecord(entry));
        groups.push_back(makeDuplicateGroup(std::move(row.assetID), std::move(row.assetName),
                                            std::move(row.primaryPath), std::move(copies)));
    }
    return groups;
}

}  // namespace

void GeminorModel::loadAtLaunch(bool allSourcesIdentified, std::function<void()> completion)
{
    assertMainThread();
    const auto resetCountAtStart = resetCount;
    const auto cacheEpoch = scanCache->epoch();
    const auto minimumSize = preferences().minimumFileSize;
    auto roots = sourceRootPaths;
    auto* database = &db;
    auto cache = scanCache;
    isLoadingResults.set(true);

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    TaskRunner::shared().run(
        TaskRunner::Priority::userInitiated,
        [weakModel, resetCountAtStart, cacheEpoch, minimumSize, roots = std::move(roots), database, cache,
         allSourcesIdentified, completion = std::move(completion)](const platform::CancellationFlag&) mutable {
            const auto integrityStart = std::chrono::steady_clock::now();
            runStartupIntegrity(*database, roots, allSourcesIdentified);

            const auto cacheStart = std::chrono::steady_clock::now();
            auto rows = database->loadFullCache();
            const auto pathCount = rows.paths.size();
            const auto assetCount = rows.assets.size();
            cache->load(std::move(rows), cacheEpoch, false);
            const std::chrono::duration<double> cacheTime = std::chrono::steady_clock::now() - cacheStart;
            LogManager::info("ScanCache loaded: " + std::to_string(pathCount) + " paths, " +
                             std::to_string(assetCount) + " assets in " + seconds(cacheTime.count(), "%.3f") + "s");

            const auto rowsStart = std::chrono::steady_clock::now();
            auto duplicateRows = database->duplicateRows();
            // Counted from the rows just read: the statistics query would
            // read the whole path table a second time.
            const auto statistics = database->statistics(duplicateRows);
            const auto groupsStart = std::chrono::steady_clock::now();
            // The last scan is read on the database queue while the sets are
            // built here.
            auto lastScan = std::make_shared<std::promise<std::optional<platform::Date>>>();
            auto lastScanRead = lastScan->get_future();
            database->databaseQueue().async(
                [database, lastScan] { lastScan->set_value(database->lastScanDate()); });
            std::erase_if(duplicateRows, [minimumSize](const ProcessedFilesDatabase::DuplicateRow& row) {
                return row.paths.empty() ? minimumSize > 0 : row.paths.front().fileSize < minimumSize;
            });
            // Read even when no set passes: a database whose sets are all
            // below the minimum still has assets and a last scan to show.
            auto outcome = summarize(groupsAsStored(std::move(duplicateRows)), statistics);
            outcome.lastScanDate = lastScanRead.get();
            const auto loaded = std::chrono::steady_clock::now();
            using Seconds = std::chrono::duration<double>;
            LogManager::info("Launch load: integrity " + seconds(Seconds(cacheStart - integrityStart).count(), "%.3f") +
                             "s, cache " + seconds(Seconds(rowsStart - cacheStart).count(), "%.3f") + "s, rows " +
                             seconds(Seconds(groupsStart - rowsStart).count(), "%.3f") + "s, groups " +
                             seconds(Seconds(loaded - groupsStart).count(), "%.3f") + "s (" +
                             std::to_string(outcome.groups.size()) + " sets)");

            platform::MainExecutor::shared().post(
                [weakModel, resetCountAtStart, outcome = std::move(outcome), completion = std::move(completion)]() mutable {
                    if (auto model = weakModel.lock())
                        model->publishLaunchLoad(resetCountAtStart, std::move(outcome), std::move(completion));
                });
        });
}

void GeminorModel::publishLaunchLoad(std::int64_t resetCountAtStart, LoadedResults outcome,
                                     std::function<void()> completion)
{
    finishLaunchLoad();
    if (resetCount != resetCountAtStart) {
        LogManager::info("Discarded results loaded at launch: the database was reset while they loaded");
        return;
    }
    const bool hasGroups = !outcome.groups.empty();
    const auto groupCount = outcome.groups.size();
    publishResults(outcome);
    lastScanDate.set(outcome.lastScanDate);
    applyFilter();
    if (hasGroups)
        LogManager::info("Loaded " + std::to_string(groupCount) + " cached duplicate groups (last scan: " +
                         describe(lastScanDate.value()) + ")");
    if (completion)
        completion();
}

void GeminorModel::finishLaunchLoad()
{
    assertMainThread();
    isLoadingResults.set(false);
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    platform::MainExecutor::shared().post([weakModel] {
        if (auto model = weakModel.lock())
            model->drainFSEventQueue();
    });
}

void GeminorModel::runStartupIntegrity(ProcessedFilesDatabase& database, const std::vector<std::string>& roots,
                                       bool allSourcesIdentified)
{
    (void)database.carryForwardSmallFileHashes();
    std::int64_t purged = 0;
    if (!allSourcesIdentified) {
        LogManager::warning("Startup integrity: skipped purging paths outside source folders \u2014 a saved source "
                            "folder could not be identified");
    } else if (roots.empty()) {
        purged = database.removeAllPaths();
    } else {
        purged = database.removePathsNotUnderDirectories(roots).value_or(0);
    }
    const auto orphans = database.removeOrphanedPaths();
    if (purged > 0 || orphans > 0) {
        (void)database.removeOrphanedAssets();
        LogManager::info("Startup integrity: purged " + std::to_string(purged) +
                         " paths outside active source folders, " + std::to_string(orphans) + " paths with no asset");
    }
    const auto rejoined = database.mergeSplitAssets();
    if (rejoined > 0)
        LogManager::info("Startup integrity: rejoined " + std::to_string(rejoined) +
                         " duplicate record(s) that an earlier version had split from their set");
}

}  // namespace geminor
