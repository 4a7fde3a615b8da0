#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/GroupBuilding.h"
#include "model/Shards.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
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

// The sets as the database recorded them, built from the rows while the
// database reads the next ones: the stored clone flags stand until the next
// refresh or scan looks at the volumes again.
class StoredGroups {
public:
    explicit StoredGroups(std::uint64_t minimumSize) : minimumSize_(minimumSize) {}

    // On the database queue, as each batch is read.
    void add(std::vector<ProcessedFilesDatabase::DuplicateRow> rows)
    {
        {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(rows));
        }
        changed_.notify_one();
    }

    void end()
    {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_one();
    }

    // Builds the sets of every batch added until end(); on a thread of its own.
    void build()
    {
        for (;;) {
            std::vector<ProcessedFilesDatabase::DuplicateRow> rows;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return ended_ || !batches_.empty(); });
                if (batches_.empty())
                    return;
                rows = std::move(batches_.front());
                batches_.pop_front();
            }
            for (auto& row : rows) {
                ++statistics_.duplicateGroups;
                statistics_.duplicateFiles += static_cast<std::int64_t>(row.paths.size()) - 1;
                if (isBelowMinimum(row, minimumSize_))
                    continue;
                std::vector<DuplicatePath> copies;
                copies.reserve(row.paths.size());
                for (auto& entry : row.paths)
                    copies.push_back(copyFromRecord(std::move(entry)));
                groups_.push_back(makeDuplicateGroup(std::move(row.assetID), std::move(row.assetName),
                                                     std::move(row.primaryPath), std::move(copies)));
                snapshot_->push_back(std::make_shared<const DuplicateGroup>(groups_.back()));
            }
        }
    }

    // Once build() has returned: the duplicate counts of every row read,
    // below the minimum or not, and the sets that pass it.
    const ProcessedFilesDatabase::Statistics& statistics() const { return statistics_; }
    std::vector<DuplicateGroup> takeGroups() { return std::move(groups_); }
    // The filter passes' copy of the sets, made as they were built.
    GeminorModel::SharedGroups takeSnapshot() { return std::move(snapshot_); }

private:
    const std::uint64_t minimumSize_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<ProcessedFilesDatabase::DuplicateRow>> batches_;
    bool ended_ = false;
    ProcessedFilesDatabase::Statistics statistics_;
    std::vector<DuplicateGroup> groups_;
    std::shared_ptr<std::vector<std::shared_ptr<const DuplicateGroup>>> snapshot_ =
        std::make_shared<std::vector<std::shared_ptr<const DuplicateGroup>>>();
};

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
            // The cache's read of every path gives the last scan too.
            const auto lastScan = rows.lastScanDate;
            const auto pathCount = rows.paths.size();
            const auto assetCount = rows.assets.size();
            cache->load(std::move(rows), cacheEpoch, false);
            const std::chrono::duration<double> cacheTime = std::chrono::steady_clock::now() - cacheStart;
            LogManager::info("ScanCache loaded: " + std::to_string(pathCount) + " paths, " +
                             std::to_string(assetCount) + " assets in " + seconds(cacheTime.count(), "%.3f") + "s");

            const auto rowsStart = std::chrono::steady_clock::now();
            // One thread reads the rows and then counts the assets (the
            // duplicate counts follow from the rows: the statistics query
            // would read the whole path table a second time), the other
            // builds the sets of each batch as it comes.
            StoredGroups stored(minimumSize);
            std::int64_t assets = 0;
            std::chrono::steady_clock::time_point rowsRead;
            runShards(2, [&](std::size_t shard) {
                if (shard == 0) {
                    stored.build();
                    return;
                }
                try {
                    database->duplicateRows(
                        5'000, [&stored](std::vector<ProcessedFilesDatabase::DuplicateRow> batch) {
                            stored.add(std::move(batch));
                        });
                } catch (...) {
                    stored.end();  // the builder must not wait for rows that never come
                    throw;
                }
                stored.end();
                rowsRead = std::chrono::steady_clock::now();
                assets = database->assetCount();
            });
            const auto groupsStart = rowsRead;
            auto statistics = stored.statistics();
            statistics.assets = assets;
            // Summarized even when no set passes: a database whose sets are
            // all below the minimum still has assets and a last scan to show.
            auto outcome = summarize(stored.takeGroups(), statistics, stored.takeSnapshot());
            outcome.lastScanDate = lastScan;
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
