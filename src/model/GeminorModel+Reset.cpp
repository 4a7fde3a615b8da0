#include <chrono>
#include <cstdio>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "scan/database/ScanCache.h"

namespace geminor {

namespace {

double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string twoDecimals(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

void GeminorModel::requestDatabaseReset(std::function<void()> completion)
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
    const double t0 = secondsNow();
    auto* database = &db;
    database->databaseQueue().sync([database] { database->resetDatabase(); });
    const double t1 = secondsNow();
    scanCache->clear();
    const double t2 = secondsNow();

    ++refreshGeneration;
    isRefreshingDuplicates = false;
    needsAnotherRefresh = false;
    refreshDeferred = false;
    suppressDatabaseNotificationCount = 0;
    setIsStaticImport(false);
    clearResults();
    isScanning.set(false);
    isStopping = false;
    scanProgress.set(std::string());
    const double t3 = secondsNow();

    auto completions = std::move(resetCompletions);
    resetCompletions.clear();
    for (auto& completion : completions) {
        if (completion)
            completion();
    }
    const double t4 = secondsNow();
    LogManager::info("Database reset \u2014 database " + twoDecimals(t1 - t0) + " s, scan cache " +
                     twoDecimals(t2 - t1) + " s, results " + twoDecimals(t3 - t2) + " s, after-reset work " +
                     twoDecimals(t4 - t3) + " s");
    platform::MainExecutor::shared().postAfter(0.05, [t4] {
        LogManager::info("Database reset \u2014 app responsive again " + twoDecimals(secondsNow() - t4 - 0.05) +
                         " s after the reset");
    });
}

void GeminorModel::clearResults()
{
    assertMainThread();
    setDuplicateGroups({});
    filteredGroupsVersion.set(filteredGroupsVersion.value() + 1);
    filteredGroups.set({});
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
