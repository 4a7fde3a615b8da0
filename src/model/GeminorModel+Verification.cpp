/*
 * Checks by full-file hashes that the copies in each duplicate set really match, either for many
 * sets in the background or for one set on request. A background run first asks the database which
 * sets still need checking, then returns to the main thread to capture its settings, and then
 * hashes batch by batch on a worker. A run number ties these stages together: cancelling or
 * restarting moves it on, and whatever an older run posts is then ignored. The single check is
 * independent of that number and ends in an alert.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "nas/NASHelperHash.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"

namespace geminor {

namespace {

// The connected shares' roots for the hashing engine, and the share key of
// each root for the texts the user reads.
struct ConnectedShares {
    HashingEngine::RemoteRoots roots;
    // Holds up to two spellings of each root, the mount point and the resolved prefix, both
    // leading to the same share key.
    std::map<std::string, std::string> keyOfRoot;
};

ConnectedShares connectedShares(const std::map<std::string, RemoteScanSource>& remotes)
{
    ConnectedShares shares;
    std::vector<RemoteScanSource> sources;
    for (const auto& entry : remotes)
        sources.push_back(entry.second);
    shares.roots = HashingEngine::remoteRoots(sources);
    // The index pairs the engine's roots with the map entries. This relies on remoteRoots
    // returning one root per source, in the order given.
    std::size_t i = 0;
    for (const auto& [key, source] : remotes) {
        shares.keyOfRoot[source.localMountRoot] = key;
        // The engine groups by the mount point as the source names it; the
        // resolved prefix is kept too in case it is what a caller reports.
        auto prefix = shares.roots[i++].first;
        // Drops the final slash, so "/Volumes/photos/" is looked up as "/Volumes/photos". A root
        // of one character is left whole.
        if (prefix.size() > 1)
            prefix.pop_back();
        // Does not overwrite: a mount point already entered under this spelling keeps its key.
        shares.keyOfRoot.try_emplace(prefix, key);
    }
    return shares;
}

// Takes the fixed preferences instead of the model, so a worker can call it without keeping the
// model alive.
AppSettings::Preferences currentPreferences(const std::optional<AppSettings::Preferences>& fixed)
{
    return fixed ? *fixed : AppSettings::load();
}

}  // namespace

// Cuts the list into half-open ranges that each hold at least minimumCopies paths, except perhaps
// the last. With a minimum of 100, sets of 60, 50 and 30 copies give [0, 2) and [2, 3). A set is
// never split, because its hashes are compared within one batch. The minimum must be at least 1,
// or no range would advance.
std::vector<std::pair<std::size_t, std::size_t>> verificationBatches(const std::vector<DuplicateGroup>& sets,
                                                                     std::size_t minimumCopies)
{
    std::vector<std::pair<std::size_t, std::size_t>> batches;
    std::size_t begin = 0;
    while (begin < sets.size()) {
        std::size_t end = begin;
        std::size_t copies = 0;
        while (end < sets.size() && copies < minimumCopies)
            copies += sets[end++].paths.size();
        batches.emplace_back(begin, end);
        begin = end;
    }
    return batches;
}

// What one run needs, captured on the main thread.
struct GeminorModel::VerificationRun {
    // The value of backgroundVerificationRun this run belongs to; posted changes apply only while
    // the two are equal.
    std::int64_t id = 0;
    std::vector<DuplicateGroup> sets;
    HashKind kind = HashKind::sha256;
    AppSettings::HashVerification method = AppSettings::HashVerification::sha256;
    ProcessedFilesDatabase* database = nullptr;
    HashingEngine::RemoteRoots remoteRoots;
    std::map<std::string, std::string> shareKeyOfRoot;
    std::int64_t hashWorkers = 4;
    std::int64_t helperHashWorkers = 16;
    // Carried along because the helper preference is looked up again for each batch, away from the
    // model.
    std::optional<AppSettings::Preferences> fixedPreferences;
    // The source folders, which helperMayReadPath uses to decide whether a path may be read with
    // privileges.
    std::vector<std::string> helperRoots;
};

void GeminorModel::cancelBackgroundVerification()
{
    assertMainThread();
    // A run that was replaced or stopped must not clear the flags of the next.
    ++backgroundVerificationRun;
    if (backgroundVerificationTask) {
        // Only raises a flag that the worker looks at between steps. It may still post afterwards,
        // which is why the run number has to move as well.
        backgroundVerificationTask->cancel();
        backgroundVerificationTask.reset();
    }
    // Cleared here because the cancelled run can no longer do it: endBackgroundVerification will
    // find that the number has changed.
    if (isVerifyingInBackground.value()) {
        isVerifyingInBackground.set(false);
        backgroundVerificationProgress.set("");
    }
}

void GeminorModel::startBackgroundVerification(const std::vector<DuplicateGroup>& groups,
                                               AppSettings::HashVerification method)
{
    assertMainThread();
    // Comes before the method check, so a method without a full hash still stops the earlier run
    // and then starts nothing.
    cancelBackgroundVerification();
    const auto kind = fullHashKind(method);
    if (!kind)
        return;
    // Read after the cancel, which has just moved the number on.
    const auto runID = backgroundVerificationRun;
    auto* database = &db;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The query waits for the database queue, which a scan's writes may hold:
    // it runs off the main thread, and the run begins when it answers.
    backgroundVerificationTask = TaskRunner::shared().run(
        TaskRunner::Priority::background,
        [weakModel, database, groups, kind = *kind, method, runID](const platform::CancellationFlag& flag) {
            if (flag.isCancelled())
                return;
            const auto needing = database->assetsNeedingVerification(kind);
            std::vector<DuplicateGroup> sets;
            for (const auto& group : groups)
                if (needing.contains(group.id))
                    sets.push_back(group);
            // Posted even when no set is left, so that the main thread can log this and drop the
            // task handle.
            platform::MainExecutor::shared().post(
                [weakModel, runID, given = groups.size(), sets = std::move(sets), method]() mutable {
                    if (auto model = weakModel.lock())
                        model->beginBackgroundVerification(runID, given, std::move(sets), method);
                });
        });
}

void GeminorModel::beginBackgroundVerification(std::int64_t runID, std::size_t givenCount,
                                               std::vector<DuplicateGroup> sets, AppSettings::HashVerification method)
{
    assertMainThread();
    // The run may have been cancelled or replaced while the query waited or while this call was
    // queued.
    if (runID != backgroundVerificationRun)
        return;
    const auto kind = fullHashKind(method);
    // Dereferenced without a check because startBackgroundVerification goes no further for a
    // method that has no full hash.
    const std::string methodName(hashKindName(*kind));
    if (sets.empty()) {
        LogManager::info("Background verification: all " + std::to_string(givenCount) + " groups already verified (" +
                         methodName + ")");
        backgroundVerificationTask.reset();
        return;
    }
    isVerifyingInBackground.set(true);
    backgroundVerificationProgress.set("Verifying 0/" + std::to_string(sets.size()) + " groups...");
    LogManager::info("Background verification: " + std::to_string(sets.size()) + "/" + std::to_string(givenCount) +
                     " groups need " + methodName + " verification");

    VerificationRun run;
    run.id = runID;
    run.sets = std::move(sets);
    run.kind = *kind;
    run.method = method;
    run.database = &db;
    // Read now and not at the start of the query, so the run uses the shares connected when
    // hashing begins. Both maps are copies, which the worker can read without the main thread.
    auto shares = connectedShares(nasHelperRemotes);
    run.remoteRoots = std::move(shares.roots);
    run.shareKeyOfRoot = std::move(shares.keyOfRoot);
    const auto stored = AppSettings::load();
    run.hashWorkers = stored.effectiveHashWorkers();
    run.helperHashWorkers = stored.effectiveNASHelperHashWorkers();
    run.fixedPreferences = fixedPreferences;
    run.helperRoots = sourceRootPaths;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // Replaces the handle of the finished query under the same run number, so a later cancel
    // reaches the hashing.
    backgroundVerificationTask = TaskRunner::shared().run(
        TaskRunner::Priority::background,
        [weakModel, run = std::move(run)](const platform::CancellationFlag& flag) mutable {
            runBackgroundVerification(weakModel, std::move(run), flag);
        });
}

// For each batch, hashes still valid in the database are taken over, the remaining files are
// hashed together, and then every set of the batch is compared. The counters belong to this worker
// alone; the model is reached only through posted closures.
void GeminorModel::runBackgroundVerification(std::weak_ptr<GeminorModel> weakModel, VerificationRun run,
                                             const platform::CancellationFlag& flag)
{
    const double start = platform::monotonicSeconds();
    auto& database = *run.database;
    const std::string label(hashMethodLabel(run.method));
    const auto total = run.sets.size();
    std::int64_t groups = 0;
    std::int64_t mismatches = 0;
    std::int64_t unverified = 0;
    // Share roots, as the engine reports and skips them.
    std::set<std::string> failedHelperShares;
    const HashingEngine engine(hashThroughAgent);
    // Empty on purpose: the fallback that uses it is reached only after the path matched none of
    // the connected shares.
    const HashingEngine::RemoteRoots noRemoteRoots;

    // The run number is compared on the main thread at delivery, not when posting, so text queued
    // just before a cancel is dropped. The change is copied into the closure because the caller's
    // function is gone by then.
    auto publish = [&](const std::function<void(GeminorModel&)>& change) {
        platform::MainExecutor::shared().post([weakModel, id = run.id, change] {
            auto model = weakModel.lock();
            if (model && model->backgroundVerificationRun == id)
                change(*model);
        });
    };

    for (const auto& [begin, end] : verificationBatches(run.sets)) {
        if (flag.isCancelled())
            break;
        // Guards the results while hashing callbacks add to them. Filling in stored hashes before
        // hashFiles and comparing after it need no lock.
        std::mutex resultsLock;
        std::unordered_map<std::string, platform::DigestValue> results;
        std::vector<VerifyFile> candidates;
        // The stored preferences are a file read: once per batch.
        const bool usePrivilegedHelper = currentPreferences(run.fixedPreferences).usePrivilegedHelper;

        for (std::size_t s = begin; s < end; ++s) {
            for (const auto& copy : run.sets[s].paths) {
                const auto& path = copy.path;
                // A stored hash counts only if its file had the size and time the scan recorded.
                // The time may differ by less than a second, which allows for fractions: 100.6
                // against 100 is accepted, 101.2 is hashed again.
                if (auto stored = database.storedVerifyHash(path, run.kind);
                    stored && stored->stamp.size == stored->scanSize &&
                    std::fabs(stored->stamp.mtime - static_cast<double>(stored->scanMtime)) < 1.0) {
                    results.insert_or_assign(path, stored->hash);
                    continue;
                }
                const bool privileged = usePrivilegedHelper && helperMayReadPath(path, run.helperRoots);
                // Tried before the local stamp, so a file on a connected share goes to its helper
                // without being examined through the mount.
                if (auto target = HashingEngine::remoteTarget(path, std::nullopt, std::nullopt, run.remoteRoots)) {
                    candidates.push_back(VerifyFile{path, privileged, std::move(target), std::nullopt});
                    continue;
                }
                // Taken before the file is read. If the file changes during hashing, the stored
                // stamp is the older one and no longer matches the file.
                if (auto stamp = currentStamp(path)) {
                    candidates.push_back(VerifyFile{path, privileged, std::nullopt, stamp});
                    continue;
                }
                // Reached when the path has no stamp. If this gives no hash either, the path stays
                // out of the results and its set counts as unverified.
                if (auto hash = hashFile(path, run.method, usePrivilegedHelper, database, noRemoteRoots, std::nullopt,
                                         run.helperRoots))
                    results.insert_or_assign(path, *hash);
            }
        }

        const auto kind = run.kind;
        auto verificationFileHash = [kind](const VerifyFile& file) {
            return hashWholeFile(file.path, kind, file.privileged);
        };
        auto verificationHashCallback = [&resultsLock, &results, &database, kind](
                                            const VerifyFile& file, std::optional<platform::DigestValue> hash,
                                            std::optional<FileStamp> stamp) {
            // A failed file leaves no entry, which the comparison below sees as a missing hash.
            if (!hash)
                return;
            {
                std::lock_guard lock(resultsLock);
                results.insert_or_assign(file.path, *hash);
            }
            // A stamp delivered with the hash wins over the one taken earlier. With neither, the
            // hash still serves this run but is not stored, since nothing could later show whether
            // it is current.
            const auto storedStamp = stamp ? stamp : file.localStamp;
            if (!storedStamp)
                return;
            // Hash, stamp and path are captured by value because the write may run after this
            // callback's arguments are gone.
            database.queueWrite([&database, kind, hash = *hash, storedStamp = *storedStamp, path = file.path] {
                database.storeVerifyHash(kind, hash, storedStamp, path);
            });
        };
        // One transaction for the batch's stored hashes: a commit per file
        // would hold the database queue for seconds per thousand files.
        database.beginBatch();
        // Has to finish before the batch is closed and the sets are compared. Cancellation is
        // polled through the closure, so a long batch need not run to its end.
        const auto failures = engine.hashFiles<VerifyFile>(
            candidates, run.kind, 3, run.hashWorkers, run.helperHashWorkers, failedHelperShares,
            /*hashRefusedOverSMB=*/true, [&flag] { return flag.isCancelled(); }, verificationFileHash,
            verificationHashCallback);
        (void)database.endBatch();

        for (const auto& [root, error] : failures) {
            failedHelperShares.insert(root);
            const auto known = run.shareKeyOfRoot.find(root);
            // A root that matches neither known spelling is reported as it stands.
            const auto key = known != run.shareKeyOfRoot.end() ? known->second : root;
            LogManager::warning("Background verification: the NAS helper for " + key + " failed (" + error +
                                ") \u2014 its files stay unverified for now");
            LogManager::shared().logActivity(
                UIActivityType::processingFailed, key,
                {{"error", "Background verification: the NAS helper failed (" + error +
                               "); files on this share stay unverified until the next pass"}});
        }
        // Checked again before comparing: a batch cut short has missing hashes, and its sets would
        // be wrongly counted as unverified.
        if (flag.isCancelled())
            break;

        for (std::size_t s = begin; s < end; ++s) {
            const auto& set = run.sets[s];
            std::vector<platform::DigestValue> hashes;
            for (const auto& copy : set.paths)
                if (auto found = results.find(copy.path); found != results.end())
                    hashes.push_back(found->second);
            // Independent of the mismatch test. Hashes A, A and one missing count as unverified
            // only; A, B and one missing count as both.
            if (hashes.size() < set.paths.size())
                ++unverified;
            // Comparing with the first hash is enough to find any difference. With no hashes the
            // predicate never runs, so front() is not called on an empty vector.
            const bool differ =
                std::any_of(hashes.begin(), hashes.end(), [&](const auto& hash) { return !(hash == hashes.front()); });
            if (differ) {
                ++mismatches;
                LogManager::shared().logActivity(UIActivityType::verificationMismatch, set.assetName,
                                                 {{"method", label}, {"group_id", set.id}});
                LogManager::warning("Background verification mismatch (" + label + "): " + set.assetName +
                                    " \u2014 " + std::to_string(hashes.size()) + " paths have different hashes");
            }
            ++groups;
            // Limits the posts to the main thread: for 23 sets the text changes at 10, 20 and 23.
            if (groups % 10 == 0 || static_cast<std::size_t>(groups) == total) {
                publish([text = "Verifying " + std::to_string(groups) + "/" + std::to_string(total) + " groups..."](
                            GeminorModel& model) { model.backgroundVerificationProgress.set(text); });
            }
        }
    }

    const auto duration = SourceManager::formatDuration(platform::monotonicSeconds() - start);
    // A cancelled run writes no completion entry, as its counts cover only part of the sets.
    if (!flag.isCancelled()) {
        LogManager::shared().logActivity(UIActivityType::backgroundVerificationCompleted, "",
                                         {{"groups", std::to_string(groups)},
                                          {"mismatches", std::to_string(mismatches)},
                                          {"unverified", std::to_string(unverified)},
                                          {"duration", duration}});
        LogManager::info("Background verification complete: " + std::to_string(groups) + " groups, " +
                         std::to_string(mismatches) + " mismatches, " + std::to_string(unverified) +
                         " not fully verified in " + duration);
    }
    const auto id = run.id;
    // Posted after a cancel too; the run number decides whether it still has any effect.
    platform::MainExecutor::shared().post([weakModel, id] {
        if (auto model = weakModel.lock())
            model->endBackgroundVerification(id);
    });
}

void GeminorModel::endBackgroundVerification(std::int64_t runID)
{
    assertMainThread();
    // Without this check, a late ending of an old run would hide the progress of the one that
    // replaced it.
    if (runID != backgroundVerificationRun)
        return;
    isVerifyingInBackground.set(false);
    backgroundVerificationProgress.set("");
}

// Hashes the copies of one set one after another on a worker and reports by alert. It neither
// reads nor moves the background run number, so cancelling the background run does not stop it.
void GeminorModel::verifyGroup(const DuplicateGroup& group, AppSettings::HashVerification method)
{
    assertMainThread();
    // A method without a full hash has nothing to compare, so no alert appears.
    if (!fullHashKind(method))
        return;
    const std::string label(hashMethodLabel(method));
    auto* database = &db;
    // The remotes, preferences and source folders are read here on the main thread; the worker
    // gets copies.
    auto shares = connectedShares(nasHelperRemotes);
    const bool usePrivilegedHelper = preferences().usePrivilegedHelper;
    auto helperRoots = sourceRootPaths;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated, [weakModel, group, method, label, database,
                                                                   usePrivilegedHelper, helperRoots,
                                                                   roots = std::move(shares.roots)](const auto&) {
        std::vector<platform::DigestValue> hashes;
        // A copy that cannot be hashed is left out, so the number of hashes shows how many were
        // really compared.
        for (const auto& copy : group.paths)
            if (auto hash = hashFile(copy.path, method, usePrivilegedHelper, *database, roots, std::nullopt, helperRoots))
                hashes.push_back(*hash);
        platform::MainExecutor::shared().post([weakModel, group, label, hashes] {
            auto model = weakModel.lock();
            if (!model)
                return;
            // Tested before the count, because two different hashes settle the matter even if a
            // third copy was unreadable. For three paths, A, B and none is a mismatch; A, A and
            // none could not be verified; A, A, A is verified.
            const bool differ = std::any_of(hashes.begin(), hashes.end(),
                                            [&](const auto& hash) { return !(hash == hashes.front()); });
            const auto hashed = std::to_string(hashes.size());
            if (differ) {
                model->verificationAlertTitle.set("Mismatch Detected");
                model->verificationAlertMessage.set(group.assetName + ": " + label +
                                                    " hashes differ \u2014 this group contains false positives");
                LogManager::shared().logActivity(UIActivityType::verificationMismatch, group.assetName,
                                                 {{"method", label}, {"group_id", group.id}});
            } else if (hashes.size() == group.paths.size()) {
                model->verificationAlertTitle.set("Verified");
                model->verificationAlertMessage.set(group.assetName + ": all " + hashed + " paths match (" + label +
                                                    ")");
            } else {
                // Copies that could not be read prove nothing: agreement
                // among the rest is not a verified set.
                model->verificationAlertTitle.set("Could Not Verify");
                model->verificationAlertMessage.set(group.assetName + ": only " + hashed + " of " +
                                                    std::to_string(group.paths.size()) + " paths could be hashed (" +
                                                    label + "), so the set isn't verified.");
            }
            // Set last, so the title and message are already in place when the alert is shown.
            model->showVerificationAlert.set(true);
        });
    });
}

}  // namespace geminor
