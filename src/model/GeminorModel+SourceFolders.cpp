/*
 * Maintains the list of source folders and keeps its dependents in step: root paths, saved
 * folders, watchers, nested exclusions and database rows. Adding a folder is done within the call.
 * A removal advances the scan generation so that a running scan can't publish, waits for active
 * jobs through whenScanJobsEnd, purges or resets the database in a background task, and posts its
 * last step to the main thread. The reset count and the generation captured at the start decide
 * whether that last step may still clear the scan flags.
 */
#include <algorithm>
#include <cctype>

#include "foundation/LogManager.h"
#include "foundation/SourceRoots.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/ControlCharacters.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"
#include "platform/Random.h"
#include "platform/SerialQueue.h"
#include "platform/VolumeInfo.h"
#include "scan/database/ScanCache.h"

namespace geminor {

namespace {

// The folder's path as the list keeps it: no final "/" except for the root.
std::string normalizedFolderPath(std::string path)
{
    // "/a//" becomes "/a" and "///" becomes "/"; an empty path stays empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::string SourceFolder::displayName() const
{
    // The root is named by its volume's label, or "Root" when the volume is unknown or has no
    // label.
    if (path == "/") {
        const auto volume = platform::mountedVolume("/");
        if (volume && !volume->label.empty())
            return platform::escapeControlCharacters(volume->label);
        return "Root";
    }
    return platform::escapeControlCharacters(platform::lastPathComponent(path));
}

// Returns one name per folder in the same order. The names are chosen over all paths together, so
// that folders with the same last component can be told apart; the root keeps its volume name.
std::vector<std::string> SourceFolder::displayNames(const std::vector<SourceFolder>& folders)
{
    std::vector<std::string> paths;
    paths.reserve(folders.size());
    for (const auto& folder : folders)
        paths.push_back(folder.path);
    auto names = platform::distinguishingNames(paths);
    for (std::size_t index = 0; index < folders.size(); ++index)
        names[index] = folders[index].path == "/" ? folders[index].displayName()
                                                  : platform::escapeControlCharacters(names[index]);
    return names;
}

void GeminorModel::setSourceFolders(std::vector<SourceFolder> folders)
{
    assertMainThread();
    // Filled before the folders are moved away below, and before the new list is set, so both hold
    // the same folders from then on.
    sourceRootPaths.clear();
    for (const auto& folder : folders)
        sourceRootPaths.push_back(folder.path);
    sourceFolders_.set(std::move(folders));
}

// A connected entry with the same path makes the call a no-op: adding "/v/x/" while "/v/x" is
// listed and available changes nothing. A disconnected entry is replaced by a new one with a fresh
// ID and bookmark.
void GeminorModel::addSourceFolder(const std::string& rawPath)
{
    assertMainThread();
    const auto path = normalizedFolderPath(rawPath);
    auto folders = sourceFolders_.value();
    const auto stale = std::find_if(folders.begin(), folders.end(),
                                    [&](const SourceFolder& folder) { return folder.path == path && !folder.isAvailable; });
    if (stale != folders.end()) {
        // Copied first because the erase invalidates the iterator, and the old watcher is found by
        // this ID.
        const auto staleID = stale->id;
        folders.erase(stale);
        setSourceFolders(folders);
        stopWatching(staleID);
    }
    if (std::any_of(folders.begin(), folders.end(), [&](const SourceFolder& folder) { return folder.path == path; }))
        return;
    // While saved folders are being restored, the import state, the watchers and the toast are
    // left alone.
    if (!isRestoringFolders)
        setIsStaticImport(false);

    SourceFolder folder{platform::makeUUIDString(), path, bookmarkManager.createBookmark(path), true};
    folders.push_back(folder);
    setSourceFolders(std::move(folders));
    // A new folder can change the exclusions of those already listed: adding "/a/b" makes "/a"
    // leave it out.
    rebuildFolderExclusions();
    if (!isRestoringFolders) {
        if (isWatching.value())
            startWatching(folder);
        showToast("Added " + folder.displayName() + ". Click Scan when you're ready.");
    }
    saveSourceFolders();
    checkCloneCapability();
    LogManager::shared().logActivity(UIActivityType::sourceAdded, path);
    LogManager::info("Added source folder: " + path);
}

// Runs the work inside this call when no job is active; otherwise scanJobEnded runs it when the
// last job ends. Callers must be ready for both.
void GeminorModel::whenScanJobsEnd(std::function<void()> work)
{
    if (activeScanJobs == 0) {
        work();
        return;
    }
    // A superseded job may still queue writes: the purge or reset waits for
    // it, so none of its rows lands after the purge or in the fresh database.
    parkedPurges.push_back(std::move(work));
}

// Takes the folder by value, so it stays valid even if it came from the list that is replaced
// here. Removal goes by ID, not by path.
void GeminorModel::removeSourceFolder(SourceFolder removed)
{
    assertMainThread();
    stopWatching(removed.id);
    auto folders = sourceFolders_.value();
    std::erase_if(folders, [&](const SourceFolder& folder) { return folder.id == removed.id; });
    setSourceFolders(folders);
    rebuildFolderExclusions();

    // The generation moves even when no scan runs, so that a job that was
    // about to start or still finishing never publishes over the purge.
    if (isScanning.value())
        LogManager::info("Cancelled in-flight scan: source folder removed");
    const std::int64_t generation = ++scanGeneration;
    // Marks this removal as the holder of the scan flags. If removals take generations 8 and 9,
    // the purge of 8 finds 9 here when it ends and leaves the flags to the later one.
    purgeHoldingScanFlags = generation;
    // Set even without a scan, so that requestScan refuses to start one during the purge.
    isScanning.set(true);
    const auto name = removed.displayName();
    scanProgress.set("Removing " + name + "...");
    saveSourceFolders();
    checkCloneCapability();
    LogManager::shared().logActivity(UIActivityType::sourceRemoved, removed.path);
    isUpdatingDatabase.set(true);

    std::vector<std::string> remaining;
    for (const auto& folder : folders)
        remaining.push_back(folder.path);
    // Removing the last folder empties the whole database and so counts as a reset. The count is
    // advanced before it is captured, so that this removal's own last step still matches.
    if (remaining.empty())
        ++resetCount;
    const auto resetCountAtStart = resetCount;

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // Using this directly is sound here, because the work runs either within this call or from the
    // model's own scanJobEnded. The background task inside may outlast the call and holds only a
    // weak pointer to the model.
    whenScanJobsEnd([this, weakModel, remaining, resetCountAtStart, generation, name, path = removed.path] {
        const auto cacheEpoch = scanCache->epoch();
        auto* database = &db;
        auto cache = scanCache;
        TaskRunner::shared().run(
            TaskRunner::Priority::utility,
            [weakModel, remaining, resetCountAtStart, generation, name, path, cacheEpoch, database,
             cache](const platform::CancellationFlag&) {
                bool purged = true;
                if (remaining.empty()) {
                    database->databaseQueue().sync([database] { database->resetDatabase(); });
                    cache->clear();
                } else {
                    // Keeps whatever lies under a remaining folder: removing "/a/b" while "/a"
                    // stays listed purges no paths, and removing "/a" while "/a/b" stays keeps
                    // those under "/a/b".
                    const auto deleted = database->removePathsNotUnderDirectories(remaining);
                    (void)database->removeOrphanedAssets();
                    // Reloaded even when the purge failed, so the cache mirrors the rows the
                    // database really holds. The epoch was read before the purge began.
                    cache->load(database->loadFullCache(), cacheEpoch, false);
                    if (deleted) {
                        LogManager::info("Removed source folder: " + path + " (" + std::to_string(*deleted) +
                                         " paths purged)");
                    } else {
                        purged = false;
                        LogManager::error("Removed source folder: " + path +
                                          ", but its paths couldn't be purged from the database");
                    }
                }
                database->databaseQueue().sync([database] { database->vacuumDatabase(); });
                platform::MainExecutor::shared().post([weakModel, purged, name, resetCountAtStart, generation] {
                    auto model = weakModel.lock();
                    if (!model)
                        return;
                    model->refreshDuplicates();
                    // A later removal's purge still running keeps the flags.
                    const bool latest = !model->purgeHoldingScanFlags || model->purgeHoldingScanFlags == generation;
                    if (latest)
                        model->isUpdatingDatabase.set(false);
                    if (!purged)
                        model->lastErrorMessage.set("\u201c" + name +
                                                    "\u201d was removed, but its files couldn't be removed from the "
                                                    "database, so its duplicates may still be listed until Geminor "
                                                    "is reopened. See the Activity log for details.");
                    // Stricter than the test for latest, which also accepts that nobody holds the
                    // flags. An empty holder equals no generation, so once a reset has cleared it,
                    // this purge leaves the scan flags alone.
                    if (model->resetCount == resetCountAtStart && model->purgeHoldingScanFlags == generation) {
                        model->purgeHoldingScanFlags.reset();
                        model->isScanning.set(false);
                        model->isStopping = false;
                        model->scanProgress.set(std::string());
                        model->drainFSEventQueue();
                    }
                });
            });
    });
}

void GeminorModel::removeAllSourceFolders()
{
    assertMainThread();
    ++resetCount;
    const auto resetCountAtStart = resetCount;
    // A running scan is superseded and its flags are this removal's until the
    // reset is done, so that nothing of the scan lands in the fresh database.
    const bool ownsScanFlags = isScanning.value();
    // The scanning flag may come from an earlier removal's purge. Dropping that purge's hold keeps
    // its last step off the flags, and ownsScanFlags makes this removal clear them instead.
    purgeHoldingScanFlags.reset();
    if (ownsScanFlags)
        LogManager::info("Cancelled in-flight scan: source folder removed");
    ++scanGeneration;
    stopAllWatchers();
    setIsStaticImport(false);
    setSourceFolders({});
    saveSourceFolders();
    LogManager::shared().logActivity(UIActivityType::sourceRemoved, "all");
    isUpdatingDatabase.set(true);
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    whenScanJobsEnd([this, weakModel, ownsScanFlags, resetCountAtStart] {
        auto* database = &db;
        auto cache = scanCache;
        TaskRunner::shared().run(
            TaskRunner::Priority::utility,
            [weakModel, database, cache, ownsScanFlags, resetCountAtStart](const platform::CancellationFlag&) {
                // Waits for the reset before the cache is cleared, so the refresh posted
                // afterwards finds both empty of the old rows.
                database->databaseQueue().sync([database] { database->resetDatabase(); });
                cache->clear();
                platform::MainExecutor::shared().post([weakModel, ownsScanFlags, resetCountAtStart] {
                    auto model = weakModel.lock();
                    if (!model)
                        return;
                    model->refreshDuplicates();
                    model->isUpdatingDatabase.set(false);
                    // A reset counted since then has taken over the flags. If nothing was scanning
                    // at the start, this removal never held them, and a scan begun in the meantime
                    // keeps its own.
                    if (ownsScanFlags && model->resetCount == resetCountAtStart) {
                        model->isScanning.set(false);
                        model->isStopping = false;
                        model->scanProgress.set(std::string());
                        model->drainFSEventQueue();
                    }
                });
            });
    });
}

// Gives each listed folder the source folders below it. With "/a", "/a/b" and "/ab", the prefix
// "/a/" matches only "/a/b"; the root already ends in "/" and keeps that as its prefix. A folder
// with nothing nested gets an empty list, which replaces an outdated one.
void GeminorModel::rebuildFolderExclusions()
{
    const auto& folders = sourceFolders_.value();
    for (const auto& folder : folders) {
        const auto prefix = folder.path.ends_with('/') ? folder.path : folder.path + "/";
        std::vector<std::string> nested;
        for (const auto& other : folders) {
            if (other.path != folder.path && other.path.starts_with(prefix))
                nested.push_back(other.path);
        }
        folderExclusions[folder.id] = std::move(nested);
    }
}

// containingSourceRoot picks the root by path alone, so the loop afterwards finds the folder that
// belongs to it. Without a containing root there is no folder.
std::optional<SourceFolder> GeminorModel::sourceFolderContaining(const std::string& path,
                                                                 const std::vector<SourceFolder>& folders)
{
    std::vector<std::string> roots;
    roots.reserve(folders.size());
    for (const auto& folder : folders)
        roots.push_back(folder.path);
    const auto root = containingSourceRoot(path, roots);
    if (!root)
        return std::nullopt;
    for (const auto& folder : folders) {
        if (folder.path == *root)
            return folder;
    }
    return std::nullopt;
}

// Returns the share's key only if the folder is assigned to a share and that share is listed and
// enabled. For a disabled share scanRoot gets nothing back and builds a root without a remote
// agent.
std::optional<std::string> GeminorModel::usesNASHelper(const std::string& folderID) const
{
    const auto entry = nasHelperShareOfFolder.find(folderID);
    if (entry == nasHelperShareOfFolder.end())
        return std::nullopt;
    for (const auto& row : nasHelperShares.value()) {
        if (row.enabled && row.share.shareKey() == entry->second)
            return entry->second;
    }
    return std::nullopt;
}

}  // namespace geminor
