#include "cleanup/CleanupEngine.h"

#include "cleanup/CleanupChecks.h"
#include "cleanup/CleanupFileGate.h"
#include "cleanup/CleanupReadAhead.h"
#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Removal.h"
#include "cleanup/Replacement.h"
#include "cleanup/Volumes.h"
#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

#include <algorithm>
#include <exception>
#include <memory>


namespace geminor {

namespace {

using Mode = AppSettings::CleanupMode;


// The state of one run, with the per-mode actions.
class CleanupRun {
public:
    explicit CleanupRun(CleanupJob& job) : job_(job) {}

    CleanupCheckContext context;
    std::vector<CleanupEdit> edits;

    CleanupFileResult act(const CleanupItem& item, const CleanupCheckPass& pass)
    {
        // The checks judged these stamps; a file or primary rewritten since
        // would be deleted, linked or cloned on the strength of other bytes.
        const auto file = FileServices::stat(item.path);
        const auto primary = FileServices::stat(item.primaryPath);
        if (!file || !primary || !stampsMatch(stampOf(*file), pass.fileStamp) ||
            !stampsMatch(stampOf(*primary), pass.primaryStamp)) {
            LogManager::error("Cleanup check failed for " + item.path + " (primary " + item.primaryPath +
                              "): " + changedSinceScanText);
            return record(item, CleanupAction::skippedChanged, false, changedSinceScanText);
        }
        switch (job_.mode) {
        case Mode::trash:
            return trash(item, pass);
        case Mode::symlink:
            return symlink(item, CheckedFile{file->deviceID, file->inode});
        case Mode::clone:
            return clone(item, pass);
        }
        return trash(item, pass);
    }

private:
    static CleanupFileResult record(const CleanupItem& item, CleanupAction action, bool success,
                                    std::optional<std::string> error,
                                    std::optional<std::string> recoveryPath = std::nullopt)
    {
        return CleanupFileResult::make(item.path, item.primaryPath, action, success, std::move(error), item.fileSize,
                                       std::move(recoveryPath));
    }

    // The database, scan-cache and set edits of a path that is gone (or is
    // now a link); nothing when the database does not know the path.
    void forgetPath(const std::string& path)
    {
        const auto asset = job_.db->assetIDForPath(path);
        if (!asset)
            return;
        job_.db->removePath(*asset, path);
        if (job_.scanCache)
            job_.scanCache->removePath(*asset, path);
        edits.push_back(CleanupEdit{CleanupEdit::Kind::removePath, *asset, path});
    }

    CleanupFileResult trash(const CleanupItem& item, const CleanupCheckPass& pass)
    {
        const auto removal = removeWithRetry(item.path, pass.privileged, job_.roots, job_.services);
        if (!removal.success) {
            LogManager::error("Cleanup failed to remove " + item.path + ": " + removal.error.value_or("unknown"));
            return record(item, CleanupAction::trash, false, removal.error);
        }
        forgetPath(item.path);
        LogManager::shared().logActivity(UIActivityType::fileDeleted, item.path, {{"reason", "cleanup"}});
        return record(item, CleanupAction::trash, true, std::nullopt, removal.recoveryPath);
    }

    CleanupFileResult symlink(const CleanupItem& item, const CheckedFile& checked)
    {
        if (!isSameVolume(item.path, item.primaryPath, job_.services.preferences)) {
            LogManager::warning("Skipping cross-volume duplicate: " + item.path + " (primary on different volume)");
            return record(item, CleanupAction::skippedCrossVolume, false, "Primary on different volume");
        }
        const bool privileged = job_.services.preferences.current().usePrivilegedHelper;
        auto result = replaceWithSymlink(item.path, item.primaryPath, privileged, job_.roots, job_.services, checked);
        if (!result.success)
            return record(item, CleanupAction::symlink, false, result.error);
        forgetPath(item.path);
        LogManager::shared().logActivity(UIActivityType::symlinkCreated, item.path,
                                         {{"target", item.primaryPath}, {"reason", "cleanup"}});
        return record(item, CleanupAction::symlink, true, std::nullopt, result.recoveryPath);
    }

    CleanupFileResult clone(const CleanupItem& item, const CleanupCheckPass& pass)
    {
        if (!isSameVolume(item.path, item.primaryPath, job_.services.preferences)) {
            LogManager::error("Cannot clone across volumes: " + item.path);
            return record(item, CleanupAction::skippedCrossVolume, false, "Cannot clone across volumes");
        }
        const bool privileged = job_.services.preferences.current().usePrivilegedHelper;
        if (auto [possible, reason] = FileOperations::canClone(item.path, privileged); !possible) {
            const auto why = reason.value_or("unknown");
            LogManager::error("Cannot clone " + item.path + ": " + why);
            return record(item, CleanupAction::clone, false, "Not supported: " + why);
        }
        auto cloned = replaceWithClone(item.path, item.primaryPath, pass.primaryStamp, privileged, job_.roots,
                                       job_.services);
        if (!cloned) {
            const auto& description = cloned.error().description;
            LogManager::error("Clone failed for " + item.path + ": " + description);
            return record(item, CleanupAction::clone, false, description);
        }
        if (const auto asset = job_.db->assetIDForPath(item.path)) {
            job_.db->markClone(*asset, item.path);
            job_.db->markClone(*asset, item.primaryPath);
            edits.push_back(CleanupEdit{CleanupEdit::Kind::markClone, *asset, item.path});
            edits.push_back(CleanupEdit{CleanupEdit::Kind::markClone, *asset, item.primaryPath});
        }
        LogManager::shared().logActivity(UIActivityType::cloneCreated, item.path,
                                         {{"target", item.primaryPath}, {"reason", "cleanup"}});
        return record(item, CleanupAction::clone, true, std::nullopt, cloned->location);
    }

    CleanupJob& job_;
};

// The run's database edits, committed a group at a time: a durable commit of
// its own for each file would cost more than the file's action. A group ends
// after 100 files or a quarter of a second, whichever comes first, and always
// before the run's completion reads the database; an interrupted run loses at
// most one group's edits, which the next scan of the folder puts right.
class DatabaseEditGroups {
public:
    explicit DatabaseEditGroups(ProcessedFilesDatabase& db) : db_(db) { begin(); }
    ~DatabaseEditGroups() { end(); }

    void fileDone()
    {
        if (!open_)
            return;
        ++files_;
        if (files_ >= 100 || platform::monotonicSeconds() - started_ >= 0.25) {
            end();
            begin();
        }
    }
    void end()
    {
        if (open_ && !db_.endBatch())
            LogManager::error("Cleanup: a group of database edits was rolled back; a rescan brings the "
                              "database up to date");
        open_ = false;
    }

private:
    void begin()
    {
        db_.beginBatch();
        open_ = true;
        files_ = 0;
        started_ = platform::monotonicSeconds();
    }

    ProcessedFilesDatabase& db_;
    bool open_ = false;
    int files_ = 0;
    double started_ = 0;
};

// What must be on disk before a file changes (its replacement's note, the
// Trash record of its copy) is written for the next files together and made
// durable with one sync of each volume involved, not with syncs of its own
// for each file: on a spinning disk a sync costs more than the file's whole
// action. The files ahead are the one at hand and those after it:
// `firstFiles` of them, twice as many as the last time when those were all
// used within `seconds`, up to `mostFiles`, so that a long run of quick files
// pays few syncs and its first file waits for few writes. Each file ahead
// holds two descriptors open (its note's lock and its record's) until its
// action: `mostFiles` keeps them well within the 1,024 a process may open
// by default. What was written
// more than `seconds` ago is written anew (a record's deletion date is the
// time of its writing), for `firstFiles` again. What the run does not use, a
// file that is skipped, is removed when the next files are written, and at
// the end of the run.
class WritesAhead {
public:
    static constexpr std::size_t firstFiles = 128;
    static constexpr std::size_t mostFiles = 256;
    static constexpr double seconds = 2.0;

    explicit WritesAhead(CleanupJob& job) : job_(job)
    {
        trashRun_.reachedStep = [&job](std::string_view step) { job.services.reachedStep(step); };
    }
    ~WritesAhead() { end(); }

    // Makes sure the file at `index` has what it needs on disk before its action.
    void cover(const std::vector<CleanupItem>& items, std::size_t index)
    {
        const bool fresh = platform::monotonicSeconds() - written_ < seconds;
        if (index < end_ && fresh)
            return;
        if (end_ != 0)
            files_ = index >= end_ && fresh ? std::min(files_ * 2, mostFiles) : firstFiles;
        end();
        const auto last = std::min(items.size(), index + files_);
        if (job_.mode != Mode::trash) {
            const auto kind = job_.mode == Mode::symlink ? ReplacementNote::Kind::symlink : ReplacementNote::Kind::clone;
            std::vector<ReplacementNote> ahead;
            for (auto at = index; at < last; ++at) {
                const auto& item = items[at];
                const auto temporary = kind == ReplacementNote::Kind::symlink ? pendingPathFor(item.path)
                                                                              : temporaryClonePathFor(item.path);
                ahead.push_back(ReplacementNote{kind, item.path, temporary, item.primaryPath, job_.roots, 0, 0});
            }
            // Synced below, with the records when they share a volume.
            notes_ = std::make_unique<ReplacementNotesAhead>(std::move(ahead), job_.services, true);
            job_.services.notesAhead = notes_.get();
        }
        if (!job_.services.preferences.current().recoverSpaceImmediately) {
            std::vector<std::string> paths;
            for (auto at = index; at < last; ++at)
                paths.push_back(items[at].path);
            records_ = job_.services.trash->writeRecordsAhead(paths, trashRun_);
            job_.services.trashRecordsAhead = records_.get();
        }
        if (notes_) {
            if (records_ && records_->synced(notes_->device()))
                notes_->markSynced(notes_->device());
            notes_->sync();
        }
        end_ = last;
        written_ = platform::monotonicSeconds();
    }

    // Removes what was written and not used.
    void end()
    {
        job_.services.notesAhead = nullptr;
        job_.services.trashRecordsAhead = nullptr;
        notes_.reset();
        records_.reset();
        end_ = 0;
    }

private:
    CleanupJob& job_;
    std::unique_ptr<ReplacementNotesAhead> notes_;
    std::unique_ptr<platform::TrashRecordsAhead> records_;
    platform::RecordsAheadRun trashRun_;
    std::size_t files_ = firstFiles;
    std::size_t end_ = 0;
    double written_ = 0;
};

// What an exception that escaped a step says; the run's failure text and the
// file's error are made from it.
std::string exceptionText(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

CleanupAction modeAction(Mode mode)
{
    switch (mode) {
    case Mode::trash:
        return CleanupAction::trash;
    case Mode::symlink:
        return CleanupAction::symlink;
    case Mode::clone:
        return CleanupAction::clone;
    }
    return CleanupAction::trash;
}

void post(const std::weak_ptr<CleanupHost>& weakHost, std::function<void(CleanupHost&)> work)
{
    platform::MainExecutor::shared().post([weakHost, work = std::move(work)] {
        if (auto host = weakHost.lock())
            work(*host);
    });
}

}  // namespace

void runCleanupItems(CleanupJob job)
{
    const auto host = job.host.lock();
    if (!host)
        return;
    const double start = platform::monotonicSeconds();
    CleanupReport report;
    report.mode = std::string(rawValue(job.mode));
    report.startTime = platform::Date::now();

    // Set when an exception ends the run; the run keeps what it did so far.
    std::optional<std::string> failure;
    // What an interrupted run left beside its duplicates is put right before
    // this run touches any.
    try {
        recoverInterruptedReplacements(job.services);
    } catch (...) {
        failure = "The cleanup stopped before its first file: " + exceptionText(std::current_exception());
    }

    const auto preferences = job.services.preferences.current();
    const auto& items = job.summary.filesToProcess;
    const auto total = static_cast<std::int64_t>(items.size());

    CleanupRun run(job);
    auto& context = run.context;
    context.roots = job.roots;
    context.unavailableRoots = job.unavailableRoots;
    context.method = preferences.hashVerification;
    context.isStaticImport = job.isStaticImport;
    context.db = job.db;
    context.remoteRoots = job.remoteRoots;
    context.hashFile = job.hashFile;
    context.preferences = job.services.preferences;
    classifyCleanupRoots(job.roots, job.unavailableRoots, context, preferences.usePrivilegedHelper);

    std::unique_ptr<CleanupReadAhead> readAhead;
    if (job.readAhead && context.method != AppSettings::HashVerification::multisample) {
        const auto kind = context.method == AppSettings::HashVerification::md5 ? HashKind::md5 : HashKind::sha256;
        readAhead = std::make_unique<CleanupReadAhead>(kind, *job.db, job.remoteRoots);
        context.readAhead = readAhead.get();
        readAhead->lookUpStoredHashes(items, 0);
        for (std::size_t ahead = 0; ahead < std::min(items.size(), CleanupReadAhead::itemsAhead); ++ahead)
            readAhead->queueReads(items[ahead]);
    }

    DatabaseEditGroups editGroups(*job.db);
    WritesAhead writesAhead(job);
    bool cancelled = false;
    for (std::size_t index = 0; index < items.size() && !failure; ++index) {
        if (host->cleanupCancelled()) {
            cancelled = true;
            break;
        }
        const auto& item = items[index];
        if (readAhead) {
            if (index > 0 && index % CleanupReadAhead::lookupStretch == 0)
                readAhead->lookUpStoredHashes(items, index);
            readAhead->claimReads(item);
            if (index + CleanupReadAhead::itemsAhead < items.size())
                readAhead->queueReads(items[index + CleanupReadAhead::itemsAhead], &item);
        }
        CleanupFileResult result;
        try {
            auto outcome = checkCleanupItem(item, context);
            if (auto* pass = std::get_if<CleanupCheckPass>(&outcome)) {
                if (job.checksPassed)
                    job.checksPassed(item);
                // A quit that no longer waits for the run still waits for this file.
                CleanupFileGate::Pass gatePass(job.fileGate ? *job.fileGate : CleanupFileGate::shared());
                if (!gatePass) {
                    cancelled = true;
                    break;
                }
                writesAhead.cover(items, index);
                result = run.act(item, *pass);
                // The activity list's Errors show every file the run failed on.
                if (!result.success && isPerformingAction(result.action))
                    LogManager::shared().logActivity(UIActivityType::processingFailed, item.path,
                                                     {{"error", result.error.value_or("unknown")}});
            } else {
                result = std::move(std::get<CleanupCheckSkip>(outcome).record);
            }
        } catch (...) {
            // Whatever threw, this file ends as failed and the run stops
            // here; the files before it keep their records and edits.
            const auto what = exceptionText(std::current_exception());
            failure = "The cleanup stopped at " + item.path + ": " + what;
            LogManager::error(*failure);
            result = CleanupFileResult::make(item.path, item.primaryPath, modeAction(job.mode), false,
                                             "The cleanup stopped here: " + what, item.fileSize);
            LogManager::shared().logActivity(UIActivityType::processingFailed, item.path, {{"error", *result.error}});
        }
        const bool acted = isPerformingAction(result.action);
        report.fileResults.push_back(std::move(result));
        editGroups.fileDone();
        if (readAhead) {
            readAhead->release(items, index + 1);
            if (job.readAheadReleased)
                job.readAheadReleased(readAhead->bufferCount());
        }
        if (acted) {
            const auto count = static_cast<std::int64_t>(report.fileResults.size());
            post(job.host, [count, total](CleanupHost& h) { h.setCleanupProgress(count, total); });
        } else {
            post(job.host, [](CleanupHost& h) { h.advanceCleanupProgress(); });
        }
    }

    if (cancelled)
        LogManager::info("Cleanup cancelled after " + std::to_string(report.fileResults.size()) + " of " +
                         std::to_string(items.size()) + " files");
    if (readAhead)
        readAhead->clear();
    writesAhead.end();
    editGroups.end();
    if (failure) {
        // A replacement the exception cut short kept its note: put it right
        // now rather than at the next start.
        try {
            recoverInterruptedReplacements(job.services);
        } catch (...) {
            LogManager::error("Cleanup: what the stopped run left could not be put right now: "
                              + exceptionText(std::current_exception()));
        }
    }
    // A stopped run goes no further, as a cancelled one.
    if (job.completion) {
        try {
            job.completion(report, host->cleanupCancelled() || failure.has_value(), job.services);
        } catch (...) {
            const auto what = exceptionText(std::current_exception());
            LogManager::error("Cleanup: the run's last step failed: " + what);
            if (!failure)
                failure = "The cleanup stopped after its last file: " + what;
        }
    }
    report.endTime = platform::Date::now();
    if (report.succeededCount() > 0)
        job.db->removeOrphanedAssets();
    const double duration = platform::monotonicSeconds() - start;

    const auto number = [](std::int64_t value) { return std::to_string(value); };
    LogManager::shared().logActivity(UIActivityType::cleanupCompleted, "",
                                     {{"count", number(report.succeededCount())},
                                      {"mode", report.mode},
                                      {"failed", number(report.failedCount())},
                                      {"crossVolumeSkipped", number(report.crossVolumeSkippedCount())},
                                      {"protectedSkipped", number(report.protectedSkippedCount())},
                                      {"sameFileSkipped", number(report.sameFileSkippedCount())},
                                      {"hashSkipped", number(report.hashSkippedCount())},
                                      {"changedSkipped", number(report.changedSkippedCount())},
                                      {"duration", SourceManager::formatDuration(duration)}});
    LogManager::info("Cleanup complete: " + number(report.succeededCount()) + " succeeded, " +
                     number(report.failedCount()) + " failed, " + number(report.crossVolumeSkippedCount()) +
                     " cross-volume skipped, " + number(report.sameFileSkippedCount()) + " same-file skipped, " +
                     number(report.hashSkippedCount()) + " not confirmed, " + number(report.changedSkippedCount()) +
                     " primary missing or changed (mode: " + report.mode + ")");
    post(job.host, [report = std::move(report), quick = job.quick, edits = std::move(run.edits),
                    failure = std::move(failure)](CleanupHost& h) mutable {
        h.finishCleanup(std::move(report), quick, std::move(edits), std::move(failure));
    });
}

}  // namespace geminor
