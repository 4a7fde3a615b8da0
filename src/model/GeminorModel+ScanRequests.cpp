/*
 * Carries a scan from the user's request to its published results, and through stops, resets and
 * watching. requestScan raises the scanning flag on the main thread, lets the folders reconnect
 * and the NAS helper be rechecked, and startScan then gives a job to a thread of its own;
 * runScanJob blocks there and posts finishScanJob back to the main thread. The scan generation
 * ties these hops together: a step or job that holds an older number leaves the flags to whatever
 * moved it. activeScanJobs counts a job until its finish step runs, which is what purges and
 * resets wait for.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "model/SortOrders.h"
#include "nas/NASHelperInstall.h"
#include "platform/MainExecutor.h"
#include "platform/NumberFormatting.h"
#include "platform/PathComponents.h"
#include "scan/database/ScanCache.h"

namespace geminor {

// What a running job's stop tests read: the model while it lives. The
// destructor detaches it under the lock, so the engine's threads never read a
// model being destroyed, nor become the ones that destroy it.
struct GeminorModel::ScanJobLink {
    // The stop tests hold this shared while they read the model; detachScanJobs takes it
    // exclusively and so waits until the tests in progress are done with the model.
    std::shared_mutex lock;
    // Null before the model is attached and again after it is detached; both stop tests take null
    // as a reason to end the job.
    GeminorModel* model = nullptr;
};

namespace {

// Guards runningScanThreads, which counts the scan threads of the whole process rather than of one
// model, so waitUntilScanJobsEnded waits for them all.
std::mutex scanThreadsLock;
std::condition_variable scanThreadsEnded;
std::int64_t runningScanThreads = 0;

// The separator depends on the text so far being non-empty, so leading empty parts leave no trace:
// "", "a", "b" with ", " gives "a, b", while "a", "", "b" gives "a, , b".
std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

// The agent failures and empty listings of a scan, after its database error.
void reportListingProblems(GeminorModel& model, const SourceManager::ScanResults& results)
{
    if (!results.emptyListingRoots.empty()) {
        std::vector<std::string> names;
        for (const auto& root : results.emptyListingRoots)
            names.push_back(platform::lastPathComponent(root));
        model.appendErrorMessage("The scan found no files in " + joined(names, ", ") +
                                 ", although results are recorded there and the folder isn't empty. Nothing was "
                                 "removed. Scan again; if this repeats, check the Activity log.");
    }
    // One failure reads "a source folder", three read "3 source folders"; the individual errors
    // follow below, one per line.
    if (!results.helperErrors.empty()) {
        const auto count = results.helperErrors.size();
        model.appendErrorMessage(
            std::string("The NAS helper couldn't scan ") +
            (count == 1 ? std::string("a source folder") : std::to_string(count) + " source folders") +
            ". Their previous results are kept.\n\n" + joined(results.helperErrors, "\n"));
    }
}

}  // namespace

// Creates the link on first use and hands out the same one afterwards. The stop tests hold it by
// shared pointer, so it outlives the model for as long as a job can still ask.
std::shared_ptr<GeminorModel::ScanJobLink> GeminorModel::scanJobLink()
{
    if (!scanJobLink_) {
        scanJobLink_ = std::make_shared<ScanJobLink>();
        scanJobLink_->model = this;
    }
    return scanJobLink_;
}

// After this returns, a job still running finds no model in its stop tests. A model that has no
// link yet has nothing to detach.
void GeminorModel::detachScanJobs()
{
    if (!scanJobLink_)
        return;
    std::unique_lock lock(scanJobLink_->lock);
    scanJobLink_->model = nullptr;
}

// Lists the system directories first, then the user's, and drops exact repeats: A, B from the
// system and B, C from the user give A, B, C. The comparison is by text, so "/a" and "/a/" would
// both stay.
std::vector<std::string> GeminorModel::effectiveExclusions() const
{
    auto candidates = systemExcludedDirectories();
    const auto user = preferences().excludedDirectories;
    candidates.insert(candidates.end(), user.begin(), user.end());
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (auto& path : candidates) {
        // insert copies the path into the set, so the original can still be moved into the result
        // afterwards.
        if (seen.insert(path).second)
            kept.push_back(std::move(path));
    }
    return kept;
}

// Drops targets that a target kept earlier already covers. Only earlier ones are looked at, so a
// parent absorbs its child just when the sort puts the parent first: "/a", "/a/b", "/ab" of one
// source leave "/a" and "/ab".
std::vector<GeminorModel::FSEventScanTarget> GeminorModel::coalesceFSEventTargets(std::vector<FSEventScanTarget> targets)
{
    sortByRescanTargetOrder(targets, [](const FSEventScanTarget& target) -> const std::string& { return target.path; });
    std::vector<FSEventScanTarget> kept;
    for (auto& target : targets) {
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const FSEventScanTarget& earlier) {
            // Equal or nested paths of different sources both stay, since each target is scanned
            // for its own source.
            if (earlier.sourceID != target.sourceID)
                return false;
            // The added "/" keeps "/a" from covering "/ab". The root needs its own test because
            // "/" plus "/" would be the prefix "//", which ordinary paths don't start with.
            return earlier.path == target.path || earlier.path == "/" || target.path.starts_with(earlier.path + "/");
        });
        if (!covered)
            kept.push_back(std::move(target));
    }
    return kept;
}

// The exclusions are rebuilt first because scanRoot copies them from folderExclusions. The result
// is empty when no folder is connected or when each connected one lacks its NAS helper;
// startManualScan tells these cases apart.
std::vector<ScanRoot> GeminorModel::scanRoots()
{
    assertMainThread();
    rebuildFolderExclusions();
    std::vector<ScanRoot> roots;
    for (const auto& folder : sourceFolders_.value()) {
        if (!folder.isAvailable)
            LogManager::warning("Scan skipping source folder that is not connected: " + folder.path + " (results kept)");
    }
    for (const auto& folder : sourceFolders_.value()) {
        if (!folder.isAvailable)
            continue;
        if (auto root = scanRoot(folder))
            roots.push_back(std::move(*root));
    }
    return roots;
}

// Gives no root when the folder belongs to an enabled helper share whose agent isn't in
// nasHelperRemotes. The folder is then skipped instead of being listed through its mount.
std::optional<ScanRoot> GeminorModel::scanRoot(const SourceFolder& folder)
{
    ScanRoot root;
    root.url = folder.path;
    if (const auto key = usesNASHelper(folder.id)) {
        const auto agent = nasHelperRemotes.find(*key);
        if (agent == nasHelperRemotes.end()) {
            LogManager::warning("Scan skipping " + folder.path + ": the NAS helper for " + *key +
                                " is unavailable (results kept)");
            return std::nullopt;
        }
        root.remote = agent->second;
    }
    // An outer folder leaves out the source folders nested in it: with "/a" and "/a/b" listed, the
    // root for "/a" excludes "/a/b", which gets a root of its own while it is connected.
    const auto exclusions = folderExclusions.find(folder.id);
    if (exclusions != folderExclusions.end())
        root.excludeSubdirectories = exclusions->second;
    root.privileged = AppSettings::load().usePrivilegedHelper;
    root.guardsAgainstEmptyListing = true;
    return root;
}

// Keeps an error that is already shown and puts the new one after a blank line, so that one scan
// can report several problems.
void GeminorModel::appendErrorMessage(const std::string& message)
{
    const auto& shown = lastErrorMessage.value();
    lastErrorMessage.set(shown ? *shown + "\n\n" + message : message);
}

void GeminorModel::requestScan()
{
    assertMainThread();
    if (isScanning.value() || sourceFolders_.value().empty())
        return;
    if (isLoadingResults.value()) {
        showToast("Still loading results \u2014 scan again when they're shown.");
        return;
    }
    // Set before the reconnect, which ends in a callback: a second request made in the meantime
    // stops at the first test above.
    isScanning.set(true);
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    reconnectSourceFolders([weakModel](std::vector<SourceFolder>) {
        if (auto model = weakModel.lock())
            model->startNASAwareScan();
    });
}

void GeminorModel::startNASAwareScan()
{
    assertMainThread();
    cancelBackgroundVerification();
    scanProgress.set("Scanning...");
    // Only read here, not advanced. If a removal or reset moves it from 7 to 8 while the helpers
    // are being rechecked, startManualScan receives 7, sees 8 and starts nothing.
    const std::int64_t generation = scanGeneration;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    auto next = [weakModel, generation] {
        if (auto model = weakModel.lock())
            model->startManualScan(generation);
    };
    // The recheck is an optional hook that gets the rest of the scan as its continuation; without
    // it the scan goes on within this call.
    if (recheckNASHelpers)
        recheckNASHelpers(false, true, next);
    else
        next();
}

void GeminorModel::startManualScan(std::int64_t generation)
{
    assertMainThread();
    // The flags stay untouched here, as whatever moved the generation is now responsible for them.
    if (scanGeneration != generation)
        return;
    auto roots = scanRoots();
    if (!roots.empty()) {
        startScan(std::move(roots), "Manual", true, true);
        return;
    }
    // No job starts, so no finish step will clear the flag requestScan raised; left set, it would
    // make every later request return at once.
    isScanning.set(false);
    isStopping = false;
    scanProgress.set(std::string());
    const auto& folders = sourceFolders_.value();
    // A connected folder without a root means that scanRoot refused it for lack of its helper.
    // That message gives way to an error already shown, while the one for disconnected folders
    // replaces it.
    if (std::any_of(folders.begin(), folders.end(), [](const SourceFolder& folder) { return folder.isAvailable; })) {
        LogManager::warning("Scan skipped: the NAS helper is unavailable for every connected source folder");
        if (!lastErrorMessage.value())
            lastErrorMessage.set("Nothing was scanned: the NAS helper isn't available for the source folders. "
                                 "Existing results are kept. Disconnect the helper (File \u25b8 Connect to NAS "
                                 "Helper\u2026) to scan over SMB instead.");
    } else if (!folders.empty()) {
        LogManager::warning("Scan skipped: no source folder is connected");
        lastErrorMessage.set("None of the source folders are connected. Connect the volume, then scan again \u2014 "
                             "existing results are kept.");
    }
}

// Advancing the generation supersedes earlier jobs, whose stop tests turn true. The job borrows
// the database by plain pointer, so the database must outlive the scan thread. Each increment of
// activeScanJobs here is matched by scanJobEnded in the job's finish step.
void GeminorModel::startScan(std::vector<ScanRoot> roots, const std::string& label, bool reportsProgress, bool notify)
{
    assertMainThread();
    ScanJob job;
    job.generation = ++scanGeneration;
    job.request = newScanRequest(job.generation);
    job.request.roots = std::move(roots);
    job.label = label;
    job.database = &db;
    job.cache = scanCache;
    job.notify = notify;
    scanStartedAt = platform::Date::now();
    ++activeScanJobs;

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    if (reportsProgress) {
        job.request.progress = [weakModel](const ScanProgressInfo& info) {
            if (auto model = weakModel.lock())
                model->handleScanProgress(info);
        };
    }
    // A thread of its own: the job blocks for the whole scan and must not
    // hold a pool slot that the filter passes or the publication need.
    startScanThread([weakModel, job = std::move(job)]() mutable { runScanJob(std::move(weakModel), std::move(job)); });
}

// Gathers preferences, exclusions, shares and agents on the main thread, so that the job itself
// looks at the model only through the two stop tests. Fixed preferences, when present, take the
// place of the shared settings.
SourceManager::ScanRequest GeminorModel::newScanRequest(std::int64_t generation)
{
    const auto settings = hasFixedPreferences ? *fixedPreferences : SettingsManager::shared().settings.value().preferences;
    auto request = SourceManager::ScanRequest::fromPreferences(settings);
    request.includePatterns = includePatterns;
    request.extraExcludedDirectories = effectiveExclusions();
    for (const auto& row : nasHelperShares.value()) {
        if (row.enabled)
            request.helperShareRoots.push_back(row.share.mountPoint);
    }
    std::vector<RemoteScanSource> remotes;
    for (const auto& [key, remote] : nasHelperRemotes)
        remotes.push_back(remote);
    request.remoteRoots = HashingEngine::remoteRoots(remotes);
    const auto link = scanJobLink();
    // Differs from isSuperseded only in heeding a user's stop. For a job of generation 5, a stop
    // makes shouldStop alone true; a move to generation 6 makes both true.
    request.shouldStop = [link, generation] {
        std::shared_lock lock(link->lock);
        return link->model == nullptr || link->model->isStopping || link->model->scanGeneration != generation;
    };
    request.isSuperseded = [link, generation] {
        std::shared_lock lock(link->lock);
        return link->model == nullptr || link->model->scanGeneration != generation;
    };
    return request;
}

// The count goes up before the thread exists, so a wait that begins right after this call already
// includes it. The thread is detached, which leaves the count as the only way to wait for it.
void GeminorModel::startScanThread(std::function<void()> body)
{
    {
        std::lock_guard lock(scanThreadsLock);
        ++runningScanThreads;
    }
    std::thread([body = std::move(body)] {
        body();
        std::lock_guard lock(scanThreadsLock);
        --runningScanThreads;
        scanThreadsEnded.notify_all();
    }).detach();
}

SourceManager::ScanServices GeminorModel::scanServices(ProcessedFilesDatabase& database, ScanCache& cache)
{
    SourceManager::ScanServices services{database, cache};
    installNASHelper(services);
    return services;
}

// Runs on the scan thread without a model of its own: it works from the job's copies and pointers
// and touches the model only in the step it posts to the main thread.
void GeminorModel::runScanJob(std::weak_ptr<GeminorModel> weakModel, ScanJob job)
{
    std::vector<std::string> names;
    for (const auto& root : job.request.roots)
        names.push_back(platform::lastPathComponent(root.url));
    const auto rootNames = joined(names, ", ");
    LogManager::shared().logActivity(UIActivityType::scanStarted, rootNames);
    LogManager::info(job.label + " scan started: " + rootNames);

    // A steady clock keeps the duration right when the system time is changed during a scan.
    const auto start = std::chrono::steady_clock::now();
    auto services = scanServices(*job.database, *job.cache);
    const auto results = SourceManager::runScan(job.request, services);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const auto duration = SourceManager::formatDuration(elapsed.count());

    // The activity counts the duplicates the list shows once the results are
    // published, not only those this scan found among the files it evaluated.
    ScanCompletedLog logCompleted =
        [rootNames, details = std::map<std::string, std::string>{
                        {"files_scanned", std::to_string(results.matchedFiles)},
                        {"skipped_unique_size", std::to_string(results.skippedUniqueSize)},
                        {"duration", duration},
                        {"stopped", results.stoppedEarly ? "yes \u2014 partial results" : "no"}}](
            std::int64_t duplicatesShown) mutable {
            details["duplicates"] = std::to_string(duplicatesShown);
            LogManager::shared().logActivity(UIActivityType::scanCompleted, rootNames, details);
        };
    if (results.stoppedEarly) {
        LogManager::info(job.label + " scan stopped after " + duration + ": " + std::to_string(results.filesEvaluated) +
                         " hashed files saved, " + std::to_string(results.duplicatesFound) +
                         " duplicates \u2014 results are partial; the next scan hashes the rest");
    } else {
        LogManager::info(job.label + " scan completed: " + std::to_string(results.matchedFiles) + " files, " +
                         std::to_string(results.duplicatesFound) + " duplicates in " + duration);
    }
    platform::MainExecutor::shared().post(
        [weakModel = std::move(weakModel), generation = job.generation, results, notify = job.notify,
         logCompleted = std::move(logCompleted)]() mutable {
            // With the model gone there is no list to count, so the activity is completed with the
            // number of duplicates the scan itself found.
            if (auto model = weakModel.lock())
                model->finishScanJob(generation, results, notify, std::move(logCompleted));
            else
                logCompleted(results.duplicatesFound);
        });
}

void GeminorModel::handleScanProgress(const ScanProgressInfo& info)
{
    assertMainThread();
    // Progress still arriving after a stop request would overwrite the "Stopping..." text.
    if (isStopping || info.phase.empty())
        return;
    scanProgress.set(info.displayText());
    scanProgressInfo.set(info);
}

// Returns true when a reset is waiting, which tells finishScanJob to publish nothing, even if
// another job or an action still holds the reset up. Parked purges wait for the last job: with two
// running, the first to end only lowers the count to 1.
bool GeminorModel::scanJobEnded()
{
    --activeScanJobs;
    if (activeScanJobs == 0 && !parkedPurges.empty()) {
        // The list is emptied before the loop, so work parked during a purge joins a new list and
        // not the one being walked.
        auto purges = std::move(parkedPurges);
        parkedPurges.clear();
        for (auto& purge : purges)
            purge();
    }
    if (!resetCompletions.empty()) {
        workBlockingResetEnded();
        return true;
    }
    return false;
}

void GeminorModel::finishScanJob(std::int64_t generation, const SourceManager::ScanResults& results, bool notify,
                                 ScanCompletedLog logCompleted)
{
    assertMainThread();
    // scanJobEnded has to stand first in this test: a superseded job must be counted out as well,
    // or purges and resets would wait forever.
    if (scanJobEnded() || generation != scanGeneration) {
        // No publication of this scan follows: whatever moved the generation
        // owns the flags now.
        logCompleted(results.duplicatesFound);
        return;
    }
    // A stopped scan still publishes what it saved, but without a notification. A database error
    // takes the place of the toast about saved files.
    if (isStopping) {
        publishScanResults(false, std::move(logCompleted));
        if (results.databaseError) {
            appendErrorMessage(*results.databaseError);
        } else if (results.filesEvaluated > 0) {
            showToast("Scan stopped \u2014 " + platform::groupedInteger(results.filesEvaluated) +
                      " hashed files saved. Scan again to finish.");
        }
        // A stop does not make an agent failure or an empty listing go away.
        if (markNASHelpersLost)
            markNASHelpersLost(results.helperFailedShareRoots, results.helperErrors);
        reportListingProblems(*this, results);
        drainFSEventQueue();
        return;
    }
    publishScanResults(notify, std::move(logCompleted));
    reportScanRootProblems(results);
}

void GeminorModel::reportScanRootProblems(const SourceManager::ScanResults& results)
{
    assertMainThread();
    if (markNASHelpersLost)
        markNASHelpersLost(results.helperFailedShareRoots, results.helperErrors);
    if (results.databaseError)
        appendErrorMessage(*results.databaseError);
    reportListingProblems(*this, results);
}

// Only raises the flag; the engine's threads see it through shouldStop, and the job still ends
// through finishScanJob. Repeated requests have no effect.
void GeminorModel::requestStop()
{
    assertMainThread();
    if (!isScanning.value() || isStopping)
        return;
    isStopping = true;
    scanProgress.set("Stopping...");
    if (stopHerdlineImport())
        return;
    LogManager::info("Manual scan cancelled by user");
}

// Returns at once when no scan thread runs. It waits for the threads only: the finish steps they
// posted may still be queued on the main thread.
void GeminorModel::waitUntilScanJobsEnded()
{
    std::unique_lock lock(scanThreadsLock);
    scanThreadsEnded.wait(lock, [] { return runningScanThreads == 0; });
}

void GeminorModel::startWatchingAll()
{
    assertMainThread();
    if (isWatching.value())
        return;
    isWatching.set(true);
    // Fixed preferences belong to this model alone, so the shared settings are neither changed nor
    // saved.
    if (!hasFixedPreferences) {
        auto& settings = SettingsManager::shared();
        settings.updatePreferences([](AppSettings::Preferences& preferences) { preferences.isWatchingEnabled = true; });
        settings.save();
    }
    processingStatus.set("Watching");
    rebuildFolderExclusions();
    for (const auto& folder : sourceFolders_.value()) {
        if (folder.isAvailable)
            startWatching(folder);
    }
    LogManager::info("FSEvents watching started for " + std::to_string(sourceFolders_.value().size()) + " folder(s)");
}

void GeminorModel::stopWatchingAll()
{
    assertMainThread();
    if (!isWatching.value())
        return;
    isWatching.set(false);
    if (!hasFixedPreferences) {
        auto& settings = SettingsManager::shared();
        settings.updatePreferences([](AppSettings::Preferences& preferences) { preferences.isWatchingEnabled = false; });
        settings.save();
    }
    // While a scan runs, the status text is left as it is.
    if (!isScanning.value())
        processingStatus.set("Idle");
    stopAllWatchers();
    // Changes collected so far are dropped with the watchers, so they don't carry over into a
    // later watch.
    pendingFSEventDirs.clear();
    LogManager::info("FSEvents watching stopped");
}

}  // namespace geminor
