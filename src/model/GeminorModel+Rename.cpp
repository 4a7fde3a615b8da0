/*
 * Renames a file within its folder and carries its record over to the new path. renameFile checks
 * the name and prepares a job on the main thread, runRename changes the disk, the database and the
 * scan cache on a worker, and finishRename reports the outcome and updates the list. The job
 * object carries the paths in and the results out. The file is renamed first, so a failure there
 * leaves the records untouched.
 */
#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/PathLocks.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"
#include "scan/database/ScanCache.h"

namespace geminor {

namespace {

bool isRefusedName(const std::string& name)
{
    // A slash would move the file to another folder, a zero byte would cut the name short in
    // system calls, and the two dot names stand for directories.
    return name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..";
}

// The folder of `path` with `name` as its last component.
std::string siblingPath(const std::string& path, const std::string& name)
{
    std::string folder = path;
    // Slashes at the end are dropped first, or the last component would look empty: "/a/b/"
    // becomes "/a/b", whose folder is "/a". A lone "/" is left as it is.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // For "/a.txt" the slash is at position 0 and the folder becomes empty, so the new name
    // "b.txt" gives "/b.txt" without a doubled slash.
    const auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    return folder + "/" + name;
}

}  // namespace

void GeminorModel::renameFile(const std::string& path, const std::string& newName)
{
    assertMainThread();
    if (isRefusedName(newName)) {
        lastErrorMessage.set("Couldn't rename to \u201c" + newName +
                             "\u201d: a name can't contain \u201c/\u201d or be \u201c.\u201d or \u201c..\u201d. "
                             "Nothing was renamed.");
        return;
    }
    RenameJob job;
    job.oldPath = path;
    job.newName = newName;
    job.newPath = siblingPath(path, newName);
    // The helper renames only inside a source folder; elsewhere it would let
    // the application move any file on the system.
    job.privileged = preferences().usePrivilegedHelper && helperMayReadPath(path, sourceRootPaths) &&
                     helperMayReadPath(job.newPath, sourceRootPaths);
    auto* database = &db;
    auto cache = scanCache;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated,
                             [weakModel, database, cache, job = std::move(job)](const auto&) mutable {
                                 {
                                     // Both paths are held for the disk and the records together,
                                     // so that other work using these locks does not see the file
                                     // under one name and its record under the other. They are
                                     // released before the outcome is posted.
                                     PathLocks::Hold hold({job.oldPath, job.newPath});
                                     runRename(job, *database, *cache);
                                 }
                                 platform::MainExecutor::shared().post([weakModel, job = std::move(job)] {
                                     if (auto model = weakModel.lock())
                                         model->finishRename(job);
                                 });
                             });
}

void GeminorModel::runRename(RenameJob& job, ProcessedFilesDatabase& database, ScanCache& cache)
{
    auto outcome = FileOperations::rename(job.oldPath, job.newPath, job.privileged);
    if (!outcome.success) {
        job.failure = outcome.message;
        return;
    }
    // An unknown path belongs to no recorded asset, so a successful rename ends here and only the
    // log entries follow.
    job.assetID = database.assetIDForPath(job.oldPath);
    if (!job.assetID)
        return;
    const auto& assetID = *job.assetID;
    // Read along with the clone flag before the old path is removed, since both are looked up by
    // that path.
    const bool wasPrimary = database.primaryPathForAsset(assetID) == job.oldPath;
    // The copy stays the same file (a clone stays a clone): its flag moves
    // with it, in the database and in the scan cache.
    const bool wasClone = database.databaseQueue().sync([&] {
        return database.querySingleText("SELECT is_clone FROM asset_paths WHERE path = ?;", job.oldPath);
    }) == std::optional<std::string>("1");

    database.removePath(assetID, job.oldPath);
    cache.removePath(assetID, job.oldPath);
    // The size and date are read from the renamed file, so the new record matches what is on disk
    // now.
    if (auto status = FileServices::stat(job.newPath)) {
        const platform::Date modified(status->modDateEpoch);
        // The write owns copies of its values, so it does not rely on the job or the local
        // variables when it runs. It is queued before the clone flag and the primary are set for
        // the same path.
        database.queueWrite([&database, assetID, path = job.newPath, size = status->fileSize, modified] {
            database.addPath(assetID, path, size, modified);
        });
        cache.renamePath(job.newPath, assetID, status->fileSize, modified, wasPrimary, wasClone);
    } else {
        // The file could not be examined: the path is still recorded, without size or date, and
        // the scan cache gets no entry for it.
        database.queueWrite([&database, assetID, path = job.newPath] {
            database.addPath(assetID, path, std::nullopt, std::nullopt);
        });
    }
    if (wasClone)
        database.markClone(assetID, job.newPath);
    // Removing the old path took the primary's record with it, so the role is given to the new
    // path explicitly. A refusal is passed on in primaryKept, as the rename itself has succeeded.
    if (wasPrimary)
        job.primaryKept = database.setPrimaryPaths({{assetID, job.newPath}});
}

void GeminorModel::finishRename(const RenameJob& job)
{
    assertMainThread();
    if (job.failure) {
        LogManager::error("Failed to rename " + job.oldPath + ": " + *job.failure);
        LogManager::shared().logActivity(UIActivityType::processingFailed, job.oldPath, {{"error", *job.failure}});
        lastErrorMessage.set("Failed to rename: " + *job.failure);
        return;
    }
    // Sets on screen change only when the file was a recorded one. A lost primary role is shown as
    // an error, yet the path is updated all the same, because the file does have its new name.
    if (job.assetID) {
        if (!job.primaryKept)
            lastErrorMessage.set("\u201c" + job.newName +
                                 "\u201d was renamed, but the database couldn't keep it as its set's primary. "
                                 "See the Activity log for details.");
        applyGroupMutations({GroupMutation::renamePath(*job.assetID, job.oldPath, job.newPath)});
    }
    LogManager::shared().logActivity(UIActivityType::fileRenamed, job.oldPath, {{"new_name", job.newName}});
    LogManager::info("Renamed: " + job.oldPath + " -> " + job.newPath);
}

}  // namespace geminor
