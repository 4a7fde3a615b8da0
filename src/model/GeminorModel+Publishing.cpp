/*
 * Brings the results of a finished scan from the database to the screen. publishScanResults notes
 * the state at the time of the request on the main thread, loadScanResults reads and groups the
 * rows on a worker, and applyScanResults publishes them back on the main thread. The serial
 * number, shared with the refreshes, decides which of several overlapping results is shown, and
 * the reset count discards results read around a database reset. Applying also ends the scan: it
 * settles the flags, runs the callbacks and handles queued file events.
 */
#include <chrono>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/GroupBuilding.h"
#include "model/TaskRunner.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"

namespace geminor {

void GeminorModel::publishScanResults(bool notify, ScanCompletedLog whenShown)
{
    assertMainThread();
    PublishedScan request;
    // Numbers follow the order of the requests, not the order in which the workers finish.
    request.serial = ++publicationSerial_;
    request.resetCountAtRequest = resetCount;
    request.notify = notify;
    request.whenShown = std::move(whenShown);
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    auto* database = &db;
    // The preferences and the root paths are read here, on the main thread, and handed over as
    // copies, so the worker does not touch the model's fields.
    const auto minimumSize = preferences().minimumFileSize;
    auto roots = sourceRootPaths;
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated,
                             [weakModel, database, minimumSize, roots = std::move(roots),
                              request = std::move(request)](const platform::CancellationFlag&) mutable {
                                 loadScanResults(weakModel, database, minimumSize, std::move(roots),
                                                 std::move(request));
                             });
}

void GeminorModel::loadScanResults(std::weak_ptr<GeminorModel> weakModel, ProcessedFilesDatabase* database,
                                   std::uint64_t minimumSize, std::vector<std::string> roots, PublishedScan request)
{
    // Spares the costly queries when nobody is left to show the result.
    if (weakModel.expired())
        return;
    const double t0 = platform::monotonicSeconds();
    auto rows = database->duplicateRows();
    // The statistics are computed from the same rows as the groups, so both describe one reading
    // of the database.
    const auto statistics = database->statistics(rows);
    const double t1 = platform::monotonicSeconds();
    auto groups = buildGroups(rows, minimumSize, roots, *database);
    // Counted now because the groups are moved into summarize before the log line is written.
    const auto groupCount = groups.size();
    const double t2 = platform::monotonicSeconds();
    request.results = summarize(std::move(groups), statistics);
    const double t3 = platform::monotonicSeconds();
    request.startTime = t0;
    LogManager::info("publishScanResults: getDuplicateAssets " + platform::twoDecimalSeconds(t1 - t0) + "s, buildGroups " +
                     platform::twoDecimalSeconds(t2 - t1) + "s (" + std::to_string(groupCount) + " groups), stats " + platform::twoDecimalSeconds(t3 - t2) +
                     "s, total " + platform::twoDecimalSeconds(t3 - t0) + "s");
    platform::MainExecutor::shared().post([weakModel, request = std::move(request)]() mutable {
        if (auto model = weakModel.lock())
            model->applyScanResults(std::move(request));
    });
}

void GeminorModel::applyScanResults(PublishedScan publication)
{
    assertMainThread();
    // The reset count changed between request and arrival, so these rows describe a database that
    // no longer exists. The callback still gets the current total, so its owner is not left
    // waiting; the scan flags are left alone.
    if (resetCount != publication.resetCountAtRequest) {
        LogManager::info("Discarded scan results: the database was reset while they were being published");
        if (publication.whenShown)
            publication.whenShown(totalDuplicates.value());
        return;
    }
    // Publications overlap when a rescan follows a scan closely; an older one
    // that finishes late must not replace newer results. The scan it ends has
    // ended all the same: its state is cleared and its queued events handled,
    // or Scan would wait for it until the application quits.
    lastScanDate.set(std::nullopt);
    if (!hasFixedPreferences && flushThumbnailCache)
        flushThumbnailCache();
    // Suppose a refresh takes serial 7 and a scan takes 8. If 8 is applied first, 7 is smaller
    // than the last applied number and its results are skipped; if 7 comes first, both are shown
    // in turn.
    if (publication.serial >= lastAppliedPublication_) {
        lastAppliedPublication_ = publication.serial;
        publishResults(publication.results);
    }
    // A folder's purge that started meanwhile keeps the flags to its end, so
    // that no scan starts beside it.
    if (!purgeHoldingScanFlags) {
        isScanning.set(false);
        isStopping = false;
        scanProgress.set(std::string());
    }
    applyFilter();
    refreshDeferred = false;
    // Asked for only while a notification is really pending; otherwise the suppression would be
    // left over for a later, unrelated change.
    if (DatabaseUpdateDebouncer::shared().isPending())
        suppressNextDatabaseNotification();
    LogManager::info("publishScanResults: UI published " + platform::twoDecimalSeconds(platform::monotonicSeconds() - publication.startTime) +
                     "s after scan complete");
    // The totals on screen: a newer publication's when it came first.
    if (publication.whenShown)
        publication.whenShown(totalDuplicates.value());
    if (publication.notify)
        postScanCompleteNotice(totalDuplicates.value(), totalWastedBytes.value());
    // Background verification gets the sets now in the model, so it must follow the publishing
    // above. It needs the setting switched on, a verification mode other than multisample and a
    // result that is not a static import.
    const auto settings = preferences();
    if (settings.verifyInBackground && settings.hashVerification != AppSettings::HashVerification::multisample &&
        !isStaticImport_.value())
        startBackgroundVerification(duplicateGroups_.value(), settings.hashVerification);
    // Comes last, when the new results are in place and the scan flags have been settled.
    drainFSEventQueue();
}

}  // namespace geminor
