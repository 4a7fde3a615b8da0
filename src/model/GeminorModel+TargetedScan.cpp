/*
 * Rescans only the folders that file system events point at. On the main thread the changes become
 * targets, those on a share without a connected helper are logged and dropped, and the rest go to
 * a scan thread under a new generation number. The thread settles which folders to read, runs the
 * scan and posts the results back. Progress and completion compare their generation with the
 * current one, so an overtaken scan cannot touch the progress or the scanning flag of its
 * successor.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"
#include "scan/database/ScanCache.h"

namespace geminor {

namespace {

// Progress of a rescan shorter than this is never shown.
constexpr double targetedProgressDelaySeconds = 5.0;

// `path` without "." and ".." components and repeated or final slashes.
std::string standardized(const std::string& path)
{
    // Works on the text alone, without reading the disk or resolving links: "/a/./b/../c//"
    // becomes "/a/c". The loop stops at one character so that "/" survives.
    auto text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string parentOf(const std::string& path)
{
    return standardized(std::filesystem::path(path).parent_path().string());
}

bool isAtOrInside(const std::string& path, const std::string& folder)
{
    // The added slash keeps "/data/ab" from counting as inside "/data/a". The root already ends in
    // one, and "//" would match no normalized path.
    return path == folder || path.starts_with(folder == "/" ? folder : folder + "/");
}

}  // namespace

// One rescan as its worker needs it: everything captured on the main thread.
struct GeminorModel::TargetedScan {
    std::int64_t generation = 0;
    std::vector<FSEventScanTarget> targets;
    SourceManager::ScanRequest request;
    // Not owned: the database must outlive the scan thread.
    ProcessedFilesDatabase* database = nullptr;
    std::shared_ptr<ScanCache> cache;
    // The same clock must give the start time and the later reading in targetedScanProgress, or
    // their difference means nothing.
    std::function<double()> clock;
};

void GeminorModel::rescanChangedDirectories(const std::vector<FSEventChange>& changes)
{
    assertMainThread();
    const bool privileged = preferences().usePrivilegedHelper;
    std::vector<FSEventScanTarget> targets;
    // Grouped by share key, so several changes on one disconnected share give one warning and one
    // activity entry.
    std::map<std::string, std::vector<std::string>> unscannedByShare;
    for (const auto& [url, folder] : changes) {
        std::optional<RemoteScanSource> remote;
        if (const auto key = usesNASHelper(folder.id)) {
            const auto agent = nasHelperRemotes.find(*key);
            if (agent == nasHelperRemotes.end()) {
                unscannedByShare[*key].push_back(url);
                continue;
            }
            remote = agent->second;
        }
        FSEventScanTarget target;
        // Both paths are normalized the same way because targetedScanRoots compares them as text.
        target.path = standardized(url);
        target.sourceID = folder.id;
        target.sourcePath = standardized(folder.path);
        target.privileged = privileged;
        if (const auto exclusions = folderExclusions.find(folder.id); exclusions != folderExclusions.end())
            target.excludeSubdirectories = exclusions->second;
        target.remote = std::move(remote);
        targets.push_back(std::move(target));
    }

    for (const auto& [key, paths] : unscannedByShare) {
        std::string listed;
        for (const auto& path : paths)
            listed += (listed.empty() ? "" : ", ") + path;
        // The share may have no row in the list; the log entry then falls back to the first
        // changed path and the share key.
        const auto share = std::find_if(nasHelperShares.value().begin(), nasHelperShares.value().end(),
                                        [&](const NASHelperShareStatus& row) { return row.share.shareKey() == key; });
        // A single change is named by its last path component, while three changes read "3
        // folders".
        const auto changesText =
            paths.size() == 1 ? platform::lastPathComponent(paths.front()) : std::to_string(paths.size()) + " folders";
        LogManager::warning("FSEvent: changes in " + std::to_string(paths.size()) + " folder(s) on " + key +
                            " not scanned \u2014 its NAS helper isn't connected (results kept): " + listed);
        LogManager::shared().logActivity(
            UIActivityType::changesNotScanned, share != nasHelperShares.value().end() ? share->share.mountPoint : paths.front(),
            {{"directory", share != nasHelperShares.value().end() ? share->share.share : key}, {"changes", changesText}});
    }

    // No thread will start, so nothing else would clear the scanning flag or move the event queue
    // on.
    if (targets.empty()) {
        isScanning.set(false);
        scanProgress.set(std::string());
        drainFSEventQueue();
        return;
    }

    TargetedScan scan;
    scan.targets = std::move(targets);
    // Raised before the request is made, so the request carries the new number and callbacks of
    // earlier scans become stale.
    scan.generation = ++scanGeneration;
    scan.request = newScanRequest(scan.generation);
    scan.database = &db;
    scan.cache = scanCache;
    scan.clock = targetedScanClock ? targetedScanClock : platform::monotonicSeconds;
    // Counted before the thread starts, so there is no moment when a running scan is missing from
    // the count.
    ++activeScanJobs;
    startScanThread([weakModel = weak_from_this(), scan = std::move(scan)]() mutable {
        runTargetedScan(std::move(weakModel), std::move(scan));
    });
}

void GeminorModel::runTargetedScan(std::weak_ptr<GeminorModel> weakModel, TargetedScan scan)
{
    if (weakModel.expired())
        return;
    std::string listed;
    for (auto& root : targetedScanRoots(std::move(scan.targets))) {
        if (root.remote)
            LogManager::info("FSEvent: targeted scan of " + root.url + " (through the NAS helper)");
        else
            LogManager::info("FSEvent: targeted scan of " + root.url + " (privileged: " +
                             (root.privileged ? "true" : "false") + ")");
        listed += (listed.empty() ? "" : ", ") + root.url;
        scan.request.roots.push_back(std::move(root));
    }

    // Taken after the roots are settled, so time spent examining paths does not count towards the
    // progress delay.
    const double start = scan.clock();
    scan.request.progress = [weakModel, generation = scan.generation, start](const ScanProgressInfo& info) {
        if (auto model = weakModel.lock())
            model->targetedScanProgress(generation, start, info);
    };
    // The logged duration uses the real clock even when targetedScanClock is set.
    const auto wallStart = platform::monotonicSeconds();
    auto services = scanServices(*scan.database, *scan.cache);
    const auto results = SourceManager::runScan(scan.request, services);
    LogManager::info("FSEvent scan completed: " + listed + " \u2014 " +
                     std::to_string(results.matchedFiles) + " files, " + std::to_string(results.duplicatesFound) +
                     " duplicates in " + SourceManager::formatDuration(platform::monotonicSeconds() - wallStart));
    platform::MainExecutor::shared().post([weakModel = std::move(weakModel), generation = scan.generation, results] {
        if (auto model = weakModel.lock())
            model->finishTargetedScan(generation, results);
    });
}

// Turns each target into a folder within its source. A changed "/src/a/b.jpg" becomes "/src/a". If
// the source "/src" itself has vanished, its parent "/" lies outside it, so the path goes back to
// "/src".
std::vector<ScanRoot> GeminorModel::targetedScanRoots(std::vector<FSEventScanTarget> targets)
{
    for (auto& target : targets) {
        // A file, or a path that vanished or cannot be examined: its folder
        // holds the change, and a deletion is reconciled there.
        const auto status = FileOperations::stat(target.path, target.privileged);
        if (!status || !S_ISDIR(status->mode))
            target.path = parentOf(target.path);
        if (!isAtOrInside(target.path, target.sourcePath))
            target.path = target.sourcePath;
    }
    std::vector<ScanRoot> roots;
    // Merged only after the paths are settled: two files changed in one folder have become the
    // same path by now.
    for (auto& target : coalesceFSEventTargets(std::move(targets))) {
        ScanRoot root;
        root.url = std::move(target.path);
        root.privileged = target.privileged;
        root.excludeSubdirectories = std::move(target.excludeSubdirectories);
        root.remote = std::move(target.remote);
        // Every root, not only a whole source folder: a subfolder whose
        // listing comes back empty while it still shows entries, or cannot be
        // listed, must not lose its records either.
        root.guardsAgainstEmptyListing = true;
        roots.push_back(std::move(root));
    }
    return roots;
}

void GeminorModel::targetedScanProgress(std::int64_t generation, double startTime, const ScanProgressInfo& info)
{
    assertMainThread();
    if (isStopping || scanGeneration != generation)
        return;
    const double now = targetedScanClock ? targetedScanClock() : platform::monotonicSeconds();
    // With a start at 100.0, a report at 104.9 is dropped and one at 105.0 is shown.
    if (now - startTime < targetedProgressDelaySeconds)
        return;
    scanProgress.set(info.displayText());
    scanProgressInfo.set(info);
}

void GeminorModel::finishTargetedScan(std::int64_t generation, const SourceManager::ScanResults& results)
{
    assertMainThread();
    // Recorded before the checks below, so it also holds the results of a scan that was stopped or
    // overtaken.
    lastTargetedScanResults = results;
    // Must come before the generation check: an overtaken scan has to be counted as ended too.
    if (scanJobEnded())
        return;
    // A purge or reset that moved the generation owns the flags now.
    if (generation != scanGeneration)
        return;
    // A stopped scan publishes no results, but it still has to clear both flags and let the queued
    // changes proceed.
    if (isStopping) {
        isScanning.set(false);
        isStopping = false;
        scanProgress.set(std::string());
        drainFSEventQueue();
        return;
    }
    publishScanResults(false);
    reportScanRootProblems(results);
}

}  // namespace geminor
