/*
 * Keeps a watcher running on source folders and turns their file events into targeted rescans. A
 * watcher start lists the child folders on a worker and returns to the main thread, where it
 * installs the watcher only if that start still applies. Events collect in `pendingFSEventDirs`,
 * which one posted drain empties; while a scan, cleanup or launch load runs they stay there until
 * `drainFSEventQueue` is called again. The drain pairs each directory with its source folder,
 * marks the model as scanning and passes the batch on, after a helper recheck where one is needed.
 */
#include <algorithm>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"

namespace geminor {

void GeminorModel::startWatching(const SourceFolder& folder)
{
    assertMainThread();
    // One handler serves the watchers of every folder. It gets a weak pointer, so a watcher that
    // holds it does not keep the model alive.
    if (!fsEventHandler)
        fsEventHandler = std::make_shared<FileEventHandler>(std::weak_ptr<FSEventDirectoryReceiver>(weak_from_this()));
    const auto entry = folderExclusions.find(folder.id);
    auto exclusions = entry != folderExclusions.end() ? entry->second : std::vector<std::string>();
    // Two quick starts of one folder may take serials 1 and 2; the map then holds 2, so the
    // listing for 1 is dropped even if it returns last.
    const auto serial = ++watchStartSerial_;
    pendingWatchStarts_[folder.id] = serial;
    const std::optional<bool> fixedPrivileged =
        fixedPreferences ? std::optional<bool>(fixedPreferences->usePrivilegedHelper) : std::nullopt;

    // Listing the children stats each of them and may wait on the helper for
    // seconds: off the main thread, and the watcher starts when it returns.
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    TaskRunner::shared().run(
        TaskRunner::Priority::utility,
        [weakModel, folder, exclusions = std::move(exclusions), serial,
         fixedPrivileged](const platform::CancellationFlag&) mutable {
            // Only tests for expiry: locking here could make this worker the last owner and run
            // the model's destructor off the main thread.
            if (weakModel.expired())
                return;
            const bool privileged = fixedPrivileged.value_or(AppSettings::load().usePrivilegedHelper);
            auto children = SourceManager::childFolders(folder.path, exclusions, privileged, "FSEvents");
            platform::MainExecutor::shared().post([weakModel, folder, exclusions = std::move(exclusions), serial,
                                                   children = std::move(children)]() mutable {
                auto model = weakModel.lock();
                if (!model)
                    return;
                // A stop, a removal or a newer start since then: this start is void.
                const auto pending = model->pendingWatchStarts_.find(folder.id);
                if (pending == model->pendingWatchStarts_.end() || pending->second != serial)
                    return;
                model->pendingWatchStarts_.erase(pending);
                const auto& folders = model->sourceFolders_.value();
                // The id alone is not enough, because the children were listed for this exact
                // path.
                if (std::none_of(folders.begin(), folders.end(), [&](const SourceFolder& current) {
                        return current.id == folder.id && current.path == folder.path;
                    }))
                    return;

                std::shared_ptr<FileSystemWatcher> watcher;
                // Without a list, or when "/a" yields just "/a", a single watcher covers the
                // folder itself; otherwise the listed children are watched.
                if (!children || (children->size() == 1 && children->front() == folder.path))
                    watcher = FileSystemWatcher::initWithFolder(folder.path, model->fsWatcherTiming);
                else
                    watcher = FileSystemWatcher::initWithChildFolders(folder.path, std::move(*children),
                                                                      std::move(exclusions), model->fsWatcherTiming);
                // Set before the start, so that the first event already has a receiver.
                watcher->setDelegate(model->fsEventHandler);
                watcher->start();
                // A watcher stored before is released by the replacement and stops itself.
                model->fsWatchers[folder.id] = std::move(watcher);
            });
        });
}

void GeminorModel::stopWatching(const std::string& folderID)
{
    assertMainThread();
    // A start still listing its children finds no entry when it returns and gives up, so it cannot
    // bring the watcher back.
    pendingWatchStarts_.erase(folderID);
    const auto watcher = fsWatchers.find(folderID);
    if (watcher != fsWatchers.end()) {
        watcher->second->stop();
        fsWatchers.erase(watcher);
    }
    folderExclusions.erase(folderID);
}

void GeminorModel::stopAllWatchers()
{
    assertMainThread();
    pendingWatchStarts_.clear();
    for (auto& [id, watcher] : fsWatchers)
        watcher->stop();
    fsWatchers.clear();
}

void GeminorModel::handleFSEventDirectories(const std::filesystem::path& directory)
{
    assertMainThread();
    const auto path = directory.string();
    LogManager::info("FSEvent received: " + path);
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // Posted although this is the main thread already, so the watcher's callback returns before
    // the queue is touched.
    platform::MainExecutor::shared().post([weakModel, path] {
        if (auto model = weakModel.lock())
            model->enqueueFSEventDirectories(path);
    });
}

void GeminorModel::enqueueFSEventDirectories(const std::string& directory)
{
    assertMainThread();
    if (isStaticImport_.value() || isQuitting.value())
        return;
    // Inserted before the busy check, so an event that arrives during other work is kept. Repeats
    // of a path collapse into one entry.
    pendingFSEventDirs.insert(directory);
    if (isScanning.value() || isCleaningUp.value() || isLoadingResults.value()) {
        const char* activity = isLoadingResults.value() ? "launch load" : isCleaningUp.value() ? "cleanup" : "scan";
        LogManager::debug(std::string("FSEvent queued \u2014 ") + activity + " in progress: " + directory + " (" +
                          std::to_string(pendingFSEventDirs.size()) + " pending)");
        return;
    }
    // A burst shares one drain: events for /a, /a and /b before it runs give one post and two
    // directories.
    if (fsEventDrainScheduled)
        return;
    fsEventDrainScheduled = true;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    platform::MainExecutor::shared().post([weakModel] {
        if (auto model = weakModel.lock()) {
            // Cleared before draining, so that a later event can schedule the next drain even if
            // this one returns early.
            model->fsEventDrainScheduled = false;
            model->drainFSEventQueue();
        }
    });
}

void GeminorModel::drainFSEventQueue()
{
    assertMainThread();
    if (pendingFSEventDirs.empty())
        return;
    // Checked again because work may have begun since the drain was posted; the queue stays
    // untouched for a later call.
    if (isScanning.value() || isCleaningUp.value() || isLoadingResults.value() || isQuitting.value() ||
        isStaticImport_.value())
        return;
    // The set keeps its paths in ascending text order already.
    const auto directories = std::exchange(pendingFSEventDirs, {});
    std::vector<FSEventChange> changes;
    const auto& folders = sourceFolders_.value();
    for (const auto& directory : directories) {
        auto folder = sourceFolderContaining(directory, folders);
        if (!folder) {
            LogManager::warning("FSEvent for path not under any source folder: " + directory);
            // The queue is already emptied, so this path is dropped, not retried.
            continue;
        }
        changes.emplace_back(directory, std::move(*folder));
    }
    if (changes.empty())
        return;
    // Raised before the recheck, which may finish later: events arriving meanwhile are queued and
    // no second drain starts.
    isScanning.set(true);
    scanStartedAt = platform::Date::now();

    // True when a changed folder lies on a share whose helper is enabled but has no entry in
    // `nasHelperRemotes`. One such folder is enough to recheck for the whole batch.
    const bool needsRecheck = std::any_of(changes.begin(), changes.end(), [this](const FSEventChange& change) {
        const auto key = nasHelperShareOfFolder.find(change.second.id);
        if (key == nasHelperShareOfFolder.end())
            return false;
        const bool enabled = std::any_of(nasHelperShares.value().begin(), nasHelperShares.value().end(), [&](const auto& row) {
            return row.enabled && row.share.shareKey() == key->second;
        });
        return enabled && !nasHelperRemotes.contains(key->second);
    });
    if (!needsRecheck) {
        rescanChangedDirectories(changes);
        return;
    }
    const std::int64_t generation = scanGeneration;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    auto completion = [weakModel, generation, changes] {
        auto model = weakModel.lock();
        // A newer generation owns the scan flags by now, so they are left alone.
        if (!model || model->scanGeneration != generation)
            return;
        if (model->isStopping) {
            // Must be lowered before the drain below, which returns at once while a scan is
            // flagged. The stopped batch is not queued again; only events that came in meanwhile
            // are taken up.
            model->isScanning.set(false);
            model->isStopping = false;
            model->scanProgress.set(std::string());
            model->drainFSEventQueue();
            return;
        }
        model->rescanChangedDirectories(changes);
    };
    if (recheckNASHelpers)
        recheckNASHelpers(false, false, completion);
    else
        completion();
}

}  // namespace geminor
