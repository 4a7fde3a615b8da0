#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// Batches handed from the thread that reads them to the one that takes them,
// so that the taking overlaps the reading. At most `limit` wait at once while
// the taker runs: a reader ahead of it waits rather than hold the whole read
// in memory. A reader never waits for a taker that has not started (without
// a thread of its own, the reader runs first) or that has failed.
template <class Batch>
class Handoff {
public:
    explicit Handoff(std::size_t limit) : limit_(limit) {}

    void add(Batch batch)
    {
        {
            std::unique_lock lock(mutex_);
            taken_.wait(lock, [&] { return batches_.size() < limit_ || !taking_ || failed_; });
            if (failed_)
                return;
            batches_.push_back(std::move(batch));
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

    // The next batch; none once end() has come and every batch was taken.
    std::optional<Batch> next()
    {
        std::optional<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ended_ || !batches_.empty(); });
            if (batches_.empty())
                return batch;
            batch = std::move(batches_.front());
            batches_.pop_front();
        }
        taken_.notify_one();
        return batch;
    }

    // A batch the taker is done with, to be filled again (see pipe); none
    // when the taker has handed back none yet.
    std::optional<Batch> spare()
    {
        std::lock_guard lock(mutex_);
        std::optional<Batch> batch;
        if (!spares_.empty()) {
            batch = std::move(spares_.back());
            spares_.pop_back();
        }
        return batch;
    }

    // Reads with `read` on shard 1 while `take` takes each batch on shard 0.
    // The taker must not stop before the batches end: the reader would wait.
    // What `take` leaves of a batch is kept for the reader's spare(): a
    // reader that fills a spare batch again reuses memory its heap already
    // holds, where a fresh batch would fault in fresh pages, and none of it
    // is freed on the other thread.
    static void pipe(std::size_t limit, const std::function<void(Handoff&)>& read,
                     const std::function<void(Batch&)>& take)
    {
        Handoff handoff(limit);
        runShards(2, [&](std::size_t shard) {
            if (shard == 0) {
                handoff.setTaking(true, false);
                try {
                    while (auto batch = handoff.next()) {
                        take(*batch);
                        handoff.keepSpare(std::move(*batch));
                    }
                } catch (...) {
                    handoff.setTaking(false, true);
                    throw;
                }
                return;
            }
            try {
                read(handoff);
            } catch (...) {
                handoff.end();  // the taker must not wait for batches that never come
                throw;
            }
            handoff.end();
        });
    }

private:
    void keepSpare(Batch batch)
    {
        constexpr std::size_t spareLimit = 2;
        std::lock_guard lock(mutex_);
        if (spares_.size() < spareLimit)
            spares_.push_back(std::move(batch));
    }

    void setTaking(bool taking, bool failed)
    {
        {
            std::lock_guard lock(mutex_);
            taking_ = taking;
            failed_ = failed;
        }
        taken_.notify_all();
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable taken_;
    std::deque<Batch> batches_;
    std::vector<Batch> spares_;
    bool ended_ = false;
    bool taking_ = false;
    bool failed_ = false;
};

// The sets as the database recorded them, built from the rows while the
// database reads the next ones: the stored clone flags stand until the next
// refresh or scan looks at the volumes again.
class StoredGroups {
public:
    explicit StoredGroups(std::uint64_t minimumSize) : minimumSize_(minimumSize) {}

    // On the building thread, as each batch is read: the rows' strings are
    // made here rather than by the thread that reads them, which is the
    // one the sets wait for.
    void add(const ProcessedFilesDatabase::DuplicateRowBatch& batch)
    {
        for (const auto& asset : batch.assets) {
            auto row = batch.row(asset);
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

    // Once every batch is added: the duplicate counts of every row read,
    // below the minimum or not, and the sets that pass it.
    const ProcessedFilesDatabase::Statistics& statistics() const { return statistics_; }
    std::vector<DuplicateGroup> takeGroups() { return std::move(groups_); }
    // The filter passes' copy of the sets, made as they were built.
    GeminorModel::SharedGroups takeSnapshot() { return std::move(snapshot_); }

private:
    const std::uint64_t minimumSize_;
    ProcessedFilesDatabase::Statistics statistics_;
    std::vector<DuplicateGroup> groups_;
    std::shared_ptr<std::vector<std::shared_ptr<const DuplicateGroup>>> snapshot_ =
        std::make_shared<std::vector<std::shared_ptr<const DuplicateGroup>>>();
};

// The scan cache's hold, released once: when the fill ends, or when the task
// that fills it ends or is dropped without running, so that no scan waits
// for a fill that never comes.
class CacheHold {
public:
    explicit CacheHold(std::shared_ptr<ScanCache> cache) : cache_(std::move(cache)) { cache_->hold(); }
    CacheHold(const CacheHold&) = delete;
    CacheHold& operator=(const CacheHold&) = delete;
    ~CacheHold() { release(); }

    void release()
    {
        if (auto cache = std::exchange(cache_, nullptr))
            cache->releaseHold();
    }

private:
    std::shared_ptr<ScanCache> cache_;
};

// Fills the held cache from every row of the database, taking each batch
// while the next is read; the counts of the rows read.
std::pair<std::size_t, std::size_t> fillHeldCache(ProcessedFilesDatabase& database, ScanCache& cache,
                                                  std::int64_t epoch)
{
    std::size_t paths = 0;
    std::size_t assets = 0;
    using Rows = ProcessedFilesDatabase::CacheRows;
    Handoff<Rows>::pipe(
        4,
        [&](Handoff<Rows>& handoff) {
            database.loadFullCache(
                20'000, [&](std::size_t pathRows, std::size_t assetRows) { cache.beginHeldFill(epoch, pathRows, assetRows); },
                [&](Rows& batch) {
                    paths += batch.paths.size();
                    assets += batch.assets.size();
                    handoff.add(std::exchange(batch, handoff.spare().value_or(Rows{})));
                });
        },
        [&](Rows& batch) { cache.fillHeld(batch, epoch); });
    return {paths, assets};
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
    // Held from here, before anything could ask for a scan: the cache fills
    // only after the sets are shown, and a scan must not run on it before.
    auto hold = std::make_shared<CacheHold>(scanCache);
    isLoadingResults.set(true);

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    TaskRunner::shared().run(
        TaskRunner::Priority::userInitiated,
        [weakModel, resetCountAtStart, cacheEpoch, minimumSize, roots = std::move(roots), database, cache, hold,
         allSourcesIdentified, completion = std::move(completion)](const platform::CancellationFlag&) mutable {
            using Seconds = std::chrono::duration<double>;
            const auto integrityStart = std::chrono::steady_clock::now();
            runStartupIntegrity(*database, roots, allSourcesIdentified);

            const auto rowsStart = std::chrono::steady_clock::now();
            // One thread reads the rows and then counts the assets (the
            // duplicate counts follow from the rows: the statistics query
            // would read the whole path table a second time), the other
            // builds the sets of each batch as it comes. Before its first
            // batch, the builder finds the last scan on a connection of its
            // own: a pass over every path that would otherwise come after
            // the rows, while the rows' first batch is still being sorted.
            StoredGroups stored(minimumSize);
            std::int64_t assets = 0;
            std::optional<std::optional<platform::Date>> lastScan;
            bool lastScanAsked = false;
            std::chrono::steady_clock::time_point rowsRead;
            using Rows = ProcessedFilesDatabase::DuplicateRowBatch;
            Handoff<Rows>::pipe(
                SIZE_MAX,
                [&](Handoff<Rows>& handoff) {
                    database->duplicateRows(5'000, [&handoff](Rows& batch) {
                        handoff.add(std::exchange(batch, handoff.spare().value_or(Rows{})));
                    });
                    rowsRead = std::chrono::steady_clock::now();
                    assets = database->assetCount();
                },
                [&](Rows& batch) {
                    if (!std::exchange(lastScanAsked, true))
                        lastScan = database->lastScanDateAside();
                    stored.add(batch);
                });
            if (!lastScan)
                lastScan = database->databaseQueue().sync([database] { return database->lastScanDate(); });
            const auto groupsStart = rowsRead;
            auto statistics = stored.statistics();
            statistics.assets = assets;
            // Summarized even when no set passes: a database whose sets are
            // all below the minimum still has assets and a last scan to show.
            auto outcome = summarize(stored.takeGroups(), statistics, stored.takeSnapshot());
            outcome.lastScanDate = *lastScan;
            const auto loaded = std::chrono::steady_clock::now();
            LogManager::info("Launch load: integrity " + seconds(Seconds(rowsStart - integrityStart).count(), "%.3f") +
                             "s, rows " + seconds(Seconds(groupsStart - rowsStart).count(), "%.3f") + "s, groups " +
                             seconds(Seconds(loaded - groupsStart).count(), "%.3f") + "s (" +
                             std::to_string(outcome.groups.size()) + " sets)");

            platform::MainExecutor::shared().post(
                [weakModel, resetCountAtStart, outcome = std::move(outcome), completion = std::move(completion)]() mutable {
                    if (auto model = weakModel.lock())
                        model->publishLaunchLoad(resetCountAtStart, std::move(outcome), std::move(completion));
                });

            // The scan cache fills after the sets are on their way: the
            // window shows them without waiting for every path of the
            // library, and scans asked for meanwhile wait on the hold.
            const auto cacheStart = std::chrono::steady_clock::now();
            const auto [pathCount, assetCount] = fillHeldCache(*database, *cache, cacheEpoch);
            // The check of the whole file, which no write has asked for yet,
            // comes last, behind the sets and the cache, not before the window.
            database->checkFileInBackground();
            hold->release();
            LogManager::info("ScanCache loaded: " + std::to_string(pathCount) + " paths, " +
                             std::to_string(assetCount) + " assets in " +
                             seconds(Seconds(std::chrono::steady_clock::now() - cacheStart).count(), "%.3f") + "s");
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
