#include <chrono>
#include <utility>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "scan/database/ScanCache.h"

namespace geminor {

void GeminorModel::requestDatabaseReset(std::function<void()> completion, bool keepRecords)
{
    assertMainThread();
    LogManager::info("Database reset requested (" + std::to_string(duplicateGroups_.value().size()) + " sets shown, " +
                     std::to_string(activeScanJobs) + " scan job(s) running)");
    ++resetCount;
    cancelBackgroundVerification();
    stopWatchingAll();
    pendingFSEventDirs.clear();
    ++scanGeneration;
    resetCompletions.push_back(std::move(completion));
    resetReplacesFile_ = resetReplacesFile_ || !keepRecords;
    clearResults();
    // A cleanup, promotion or folder action would write into the fresh
    // database or into a transaction the reset throws away: wait for it too.
    if (activeScanJobs > 0 || isActionRunning()) {
        isScanning.set(true);
        isStopping = true;
        scanProgress.set("Resetting\u2026");
        if (activeScanJobs > 0)
            LogManager::info("Database reset requested \u2014 waiting for the running scan to stop");
        return;
    }
    performDatabaseReset();
}

void GeminorModel::workBlockingResetEnded()
{
    assertMainThread();
    if (!resetCompletions.empty() && activeScanJobs == 0 && !isActionRunning())
        performDatabaseReset();
}

void GeminorModel::performDatabaseReset()
{
    assertMainThread();
    // The file step runs on the database queue, where it may wait behind a
    // long read: every later use of the database goes through the same
    // queue, so it sees the fresh file without the main thread waiting.
    auto databaseSeconds = std::make_shared<double>(0);
    auto* database = &db;
    if (std::exchange(resetReplacesFile_, false)) {
        database->databaseQueue().async([database, databaseSeconds] {
            const double start = platform::monotonicSeconds();
            database->resetDatabase();
            *databaseSeconds = platform::monotonicSeconds() - start;
        });
    }
    const double t1 = platform::monotonicSeconds();
    scanCache->clear();
    const double t2 = platform::monotonicSeconds();

    ++refreshGeneration;
    isRefreshingDuplicates = false;
    needsAnotherRefresh = false;
    refreshDeferred = false;
    suppressDatabaseNotificationCount = 0;
    setIsStaticImport(false);
    clearResults();
    purgeHoldingScanFlags.reset();
    isScanning.set(false);
    isStopping = false;
    scanProgress.set(std::string());
    // The figures of a scan the reset stopped or followed would otherwise
    // start the next scan's discovery line.
    scanProgressInfo.set(std::nullopt);
    const double t3 = platform::monotonicSeconds();

    auto completions = std::move(resetCompletions);
    resetCompletions.clear();
    for (auto& completion : completions) {
        if (completion)
            completion();
    }
    const double t4 = platform::monotonicSeconds();
    // Written once the file step has run; the queue runs its items in order.
    database->databaseQueue().async([databaseSeconds, cache = t2 - t1, results = t3 - t2, after = t4 - t3] {
        LogManager::info("Database reset \u2014 database " + platform::twoDecimalSeconds(*databaseSeconds) +
                         " s, scan cache " + platform::twoDecimalSeconds(cache) + " s, results " +
                         platform::twoDecimalSeconds(results) + " s, after-reset work " +
                         platform::twoDecimalSeconds(after) + " s");
    });
    platform::MainExecutor::shared().postAfter(0.05, [t4] {
        LogManager::info("Database reset \u2014 app responsive again " + platform::twoDecimalSeconds(platform::monotonicSeconds() - t4 - 0.05) +
                         " s after the reset");
    });
}

void GeminorModel::clearResults()
{
    assertMainThread();
    setDuplicateGroups({});
    filteredGroupsVersion.set(filteredGroupsVersion.value() + 1);
    TaskRunner::shared().release(filteredGroups.exchange({}));
    totalAssets.set(0);
    totalDuplicates.set(0);
    duplicateSetsTotal.set(0);
    totalWastedBytes.set(0);
    fileExtensionCounts.set({});
    setSelectedFileExtensions({});
    lastScanDate.set(std::nullopt);
    applyFilter();
}

}  // namespace geminor
