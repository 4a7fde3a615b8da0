/*
 * Keeps the list of source folders across launches and brings back folders that were out of reach.
 * Saving writes each folder's bookmark and path to the user defaults; restoring resolves the
 * bookmarks together, adds the folders it can enter and keeps the others as unavailable.
 * Reconnecting later tries those unavailable folders again on a thread of its own and applies the
 * outcome on the main thread. A false result from the restore means that some stored entry could
 * not be tied to a path, or that the list could not be read.
 */
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "platform/Bookmark.h"
#include "platform/JSONBytes.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"
#include "platform/Random.h"
#include "platform/UserDefaults.h"

#include <thread>

namespace geminor {

namespace {

// The deadline in seconds for one whole batch of bookmarks, at launch and on reconnecting alike.
constexpr double bookmarkTimeoutSeconds = 2.0;

// Access as the folder's scan needs it: list and enter.
bool startAccessing(const std::string& path)
{
    // R_OK on a directory allows listing it and X_OK allows entering it; with only one of the two
    // a walk through the folder would fail.
    return ::access(path.c_str(), R_OK | X_OK) == 0;
}

}  // namespace

void GeminorModel::saveSourceFolders()
{
    assertMainThread();
    // A model on fixed preferences belongs to a tool or a test, not to the
    // user's window: it must not overwrite the window's stored folders.
    if (hasFixedPreferences)
        return;
    auto list = nlohmann::json::array();
    for (const auto& folder : sourceFolders_.value()) {
        if (!folder.bookmarkData)
            continue;
        // The path byte for byte: a folder's name need not be UTF-8.
        list.push_back({{"bookmark", platform::UserDefaults::encodeData(*folder.bookmarkData)},
                        {"path", platform::pathJSON(folder.path)}});
    }
    // A failed save is logged and goes no further: the folders in memory stay as they are.
    try {
        platform::UserDefaults::standard().set(sourceFoldersKey, std::move(list));
    } catch (const nlohmann::json::exception& failure) {
        LogManager::error(std::string("Source folders could not be saved: ") + failure.what());
    }
}

bool GeminorModel::restoreSourceFolders()
{
    assertMainThread();
    auto& defaults = platform::UserDefaults::standard();
    // A stored list this run cannot read must not count as "no folders":
    // the launch pass would then purge every recorded path.
    if (defaults.isUnreadable()) {
        LogManager::error("Saved source folders could not be read (" + defaults.file().string() +
                          ") — keeping all results this launch");
        return false;
    }
    const auto stored = defaults.object(sourceFoldersKey);
    // No stored list is a valid state, unlike an unreadable one: there is no folder to identify,
    // so the result is true.
    if (!stored)
        return true;
    // The whole list is checked before the first folder is added, so a damaged list leaves
    // sourceFolders_ untouched. An empty array passes.
    bool wellFormed = stored->is_array();
    if (wellFormed) {
        for (const auto& element : *stored)
            wellFormed = wellFormed && element.is_object();
    }
    if (!wellFormed) {
        LogManager::error("Saved source folders are damaged — keeping all results this launch");
        return false;
    }

    // Set only after the early returns above, so that none of them leaves it on; it stays set
    // until the final save is done.
    isRestoringFolders = true;
    bool allIdentified = true;

    // This list has one element per stored entry, empty where there is no usable bookmark, while
    // toResolve holds only the bookmarks that exist. The two can therefore differ in length.
    std::vector<std::optional<std::vector<std::uint8_t>>> bookmarks;
    std::vector<std::vector<std::uint8_t>> toResolve;
    for (const auto& entry : *stored) {
        auto found = entry.find("bookmark");
        std::optional<std::vector<std::uint8_t>> data;
        if (found != entry.end())
            data = platform::UserDefaults::decodeData(*found);
        bookmarks.push_back(data);
        if (data)
            toResolve.push_back(*data);
    }
    // All at once under one deadline: N unreachable volumes cost one
    // time-out at launch, not N.
    const auto resolved = bookmarkManager.resolveBookmarks(toResolve, bookmarkTimeoutSeconds);

    // Position in the resolved list, which advances only for entries that have a bookmark. With
    // three entries of which the second has none, the third entry (index 2) takes resolved[1];
    // using the entry's own index would pair it with the wrong result.
    std::size_t next = 0;
    for (std::size_t index = 0; index < bookmarks.size(); ++index) {
        const auto& entry = (*stored)[index];
        if (!bookmarks[index]) {
            LogManager::error("Saved source folder has no bookmark — skipping it");
            allIdentified = false;
            continue;
        }
        const auto& url = resolved[next++];
        // A bookmark may resolve to a folder that cannot be listed or entered. Such a folder is
        // handled below like one that did not resolve.
        if (url && startAccessing(*url)) {
            addSourceFolder(*url);
            continue;
        }
        // The path saved beside the bookmark is preferred; the one held inside the bookmark serves
        // entries where that is absent or cannot be decoded.
        std::optional<std::string> path;
        if (auto storedPath = entry.find("path"); storedPath != entry.end())
            path = platform::pathFromJSON(*storedPath);
        if (!path)
            path = platform::Bookmark::storedPath(*bookmarks[index]);
        if (!path) {
            LogManager::error("Saved source folder could not be resolved or identified — its results are kept "
                              "this launch");
            allIdentified = false;
            continue;
        }
        auto folders = sourceFolders_.value();
        // The entry keeps its bookmark and is marked unavailable, the two conditions by which
        // reconnectSourceFolders picks a folder to try again. Its id is new on each restore, so
        // ids do not link folders across launches.
        folders.push_back(SourceFolder{platform::makeUUIDString(), *path, bookmarks[index], false});
        setSourceFolders(std::move(folders));
        LogManager::warning("Source folder not connected: " + *path +
                            " — keeping its results until it reconnects or is removed");
        LogManager::shared().logActivity(UIActivityType::accessDenied, *path,
                                         {{"directory", platform::lastPathComponent(*path)},
                                          {"error", "Source folder not connected — results kept"}});
    }
    rebuildFolderExclusions();
    // Saved once more at the end, so that folders kept as not connected after
    // the last one that resolved stay in the stored list.
    if (!bookmarks.empty())
        saveSourceFolders();
    isRestoringFolders = false;
    // A folder that is merely not connected does not make this false, because its path is known
    // and it is in the list.
    return allIdentified;
}

void GeminorModel::reconnectSourceFolders()
{
    reconnectSourceFolders([](std::vector<SourceFolder>) {});
}

// Checks on the calling thread which folders to try, resolves them on a separate thread and posts
// the changes back. The completion runs at once with an empty list when there is nothing to try,
// otherwise on the main thread with the folders that came back. It is not called if the model has
// gone by then.
void GeminorModel::reconnectSourceFolders(std::function<void(std::vector<SourceFolder>)> completion)
{
    assertMainThread();
    // Each bookmark travels with its folder's id rather than its position, since the list can
    // change while the bookmarks are being resolved.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> pairs;
    for (const auto& folder : sourceFolders_.value()) {
        if (!folder.isAvailable && folder.bookmarkData)
            pairs.emplace_back(folder.id, *folder.bookmarkData);
    }
    if (pairs.empty()) {
        completion({});
        return;
    }
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The thread gets its own copy of the manager, and the model only weakly, so a slow volume
    // does not keep the model alive.
    auto manager = bookmarkManager;
    std::thread([weakModel, manager, pairs = std::move(pairs), completion = std::move(completion)]() mutable {
        std::vector<std::vector<std::uint8_t>> bookmarks;
        for (const auto& pair : pairs)
            bookmarks.push_back(pair.second);
        const auto resolved = manager.resolveBookmarks(bookmarks, bookmarkTimeoutSeconds);
        std::vector<std::pair<std::string, std::string>> kept;
        for (std::size_t index = 0; index < pairs.size(); ++index) {
            if (resolved[index] && startAccessing(*resolved[index]))
                kept.emplace_back(pairs[index].first, *resolved[index]);
        }
        platform::MainExecutor::shared().post(
            [weakModel, kept = std::move(kept), completion = std::move(completion)] {
                auto model = weakModel.lock();
                if (!model)
                    return;
                std::vector<SourceFolder> reconnected;
                for (const auto& [id, path] : kept) {
                    auto folders = model->sourceFolders_.value();
                    auto folder = std::find_if(folders.begin(), folders.end(),
                                               [&](const SourceFolder& candidate) { return candidate.id == id; });
                    // The folder was removed from the list while its bookmark was being resolved;
                    // it must not come back.
                    if (folder == folders.end())
                        continue;
                    // The volume may have come back at another place, so the path is replaced as
                    // well as the flag.
                    folder->path = path;
                    folder->isAvailable = true;
                    // Copied before the list is moved away on the next line, because the iterator
                    // points into that list.
                    reconnected.push_back(*folder);
                    model->setSourceFolders(std::move(folders));
                    LogManager::info("Source folder reconnected: " + path);
                }
                // The exclusions, watchers, stored list and clone check are brought up to date
                // once for the whole batch, after the new paths are in the model.
                if (!reconnected.empty()) {
                    model->rebuildFolderExclusions();
                    if (model->isWatching.value()) {
                        for (const auto& folder : reconnected)
                            model->startWatching(folder);
                    }
                    model->saveSourceFolders();
                    model->checkCloneCapability();
                }
                completion(std::move(reconnected));
            });
    }).detach();
}

}  // namespace geminor
