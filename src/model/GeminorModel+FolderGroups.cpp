/*
 * Searches the scanned paths for duplicate folders in the background, and derives from the result
 * the groups to show and a tally of the small ones held back. A new search runs when the sets have
 * changed version; a change of search text or of the small-group setting needs only the filtering
 * step. The code also selects folders, which starts a filter pass, and reveals them in the folder
 * tree.
 */
#include <chrono>
#include <string_view>
#include <utility>
#include <unordered_set>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/SearchText.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "scan/database/ScanCache.h"

namespace geminor {

namespace {

constexpr std::uint64_t smallFolderGroupBytes = 1'000'000'000;

// A whole level is appended before the descendants of its groups: A with child A1, followed by B,
// gives A, B, A1. The copies keep their children, so A1 is also still nested in A.
void appendFlattened(const std::vector<DuplicateFolderGroup>& groups, std::vector<DuplicateFolderGroup>& out)
{
    out.insert(out.end(), groups.begin(), groups.end());
    for (const auto& group : groups)
        appendFlattened(group.children, out);
}

}  // namespace

std::vector<DuplicateFolderGroup> flattenFolderGroups(const std::vector<DuplicateFolderGroup>& groups)
{
    std::vector<DuplicateFolderGroup> flattened;
    appendFlattened(groups, flattened);
    return flattened;
}

void GeminorModel::refreshDuplicateFolders()
{
    assertMainThread();
    if (folderGroupsVersion == groupsVersion)
        return;
    // The version is taken along with the snapshot and stored with the result. If the sets change
    // during the search, the stored version is behind and the next call searches again.
    const auto version = groupsVersion;
    auto roots = sourceRootPaths;
    // The filter passes' shared snapshot of the sets, which later changes to
    // the model do not reach: no set is copied here for the clone flags.
    auto groups = currentGroupsSnapshot();
    auto cache = scanCache;
    if (folderGroupsTask)
        folderGroupsTask->cancel();
    isFindingDuplicateFolders.set(true);

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The closure needs the handle that run returns, so it captures an empty box that is filled
    // afterwards. The box is read only in the posted main-thread block, which cannot run until
    // this method has returned.
    auto task = std::make_shared<TaskHandle>();
    *task = TaskRunner::shared().run(
        TaskRunner::Priority::userInitiated,
        [weakModel, version, roots = std::move(roots), groups = std::move(groups), cache,
         task](const platform::CancellationFlag& flag) {
            const auto start = std::chrono::steady_clock::now();
            // The views point into the paths of the snapshot, which the closure holds, so they
            // stay valid throughout the search.
            std::unordered_set<std::string_view> clonePaths;
            for (const auto& group : *groups) {
                for (const auto& copy : group->paths) {
                    if (copy.isClone)
                        clonePaths.insert(copy.path);
                }
            }
            auto snapshot = cache->pathSnapshot();
            if (!clonePaths.empty()) {
                // Clone marks are only added: an entry already marked in the cache keeps its mark.
                for (auto& entry : snapshot.paths)
                    entry.isClone = entry.isClone || clonePaths.contains(entry.path);
            }
            auto found = DuplicateFolders::find(snapshot.paths, roots, &flag);
            if (flag.isCancelled())
                return;
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            platform::MainExecutor::shared().post(
                [weakModel, version, task, found = std::move(found), seconds = took.count()]() mutable {
                    auto model = weakModel.lock();
                    // The search may have been cancelled between posting and now, and its late
                    // result must not overwrite that of a newer one.
                    if (!model || (*task)->isCancelled())
                        return;
                    TaskRunner::shared().release(std::exchange(model->duplicateFolderGroups, std::move(found)));
                    model->folderGroupsVersion = version;
                    model->isFindingDuplicateFolders.set(false);
                    model->updateVisibleFolderGroups();
                    LogManager::info("Found " + std::to_string(model->duplicateFolderGroups.size()) +
                                     " duplicate folder group(s) in " + platform::twoDecimalSeconds(seconds) + " s");
                });
        });
    folderGroupsTask = *task;
}

void GeminorModel::updateVisibleFolderGroups()
{
    assertMainThread();
    std::optional<std::string> query;
    if (!currentSearchText.value().empty())
        query = lowercasedForSearch(currentSearchText.value());
    const bool showSmall = showsSmallFolderGroups_.value();
    visibleFolderGroups.set(
        DuplicateFolders::filter(duplicateFolderGroups, showSmall ? 0 : smallFolderGroupBytes, query));
    if (showSmall) {
        hiddenSmallFolderGroups.set({});
    } else {
        // Hidden groups are those found with no size limit but absent from the shown list,
        // compared by id with nested groups included. If the query finds four and three are shown,
        // the count is 1 and the bytes are that one's reclaimable size.
        std::unordered_set<std::string> shown;
        for (const auto& group : flattenFolderGroups(visibleFolderGroups.value()))
            shown.insert(group.id);
        HiddenFolderGroups hidden;
        for (const auto& group : flattenFolderGroups(DuplicateFolders::filter(duplicateFolderGroups, 0, query))) {
            if (!shown.count(group.id)) {
                ++hidden.count;
                hidden.bytes += group.reclaimable;
            }
        }
        hiddenSmallFolderGroups.set(hidden);
    }
    // Raised last, when both the shown groups and the hidden tally are in place.
    visibleFolderGroupsVersion.set(visibleFolderGroupsVersion.value() + 1);
}

void GeminorModel::selectFolder(const std::optional<std::string>& folder)
{
    assertMainThread();
    if (folder == selectedFolder.value())
        return;
    // chosenFolder is what the filter passes start from, while selectedFolder is what shows. It is
    // set at once here, and the pass may replace it with the effective folder it finds.
    chosenFolder = folder;
    selectedFolder.set(folder);
    applyFilter();
}

void GeminorModel::revealFolder(const std::string& folder)
{
    assertMainThread();
    const auto& tree = folderTree.value();
    // A folder without an entry in the current tree is ignored before the sidebar is opened or
    // anything is expanded.
    if (tree.counts.empty() || !tree.counts.count(folder))
        return;
    setShowFolderSidebar(true);
    auto expanded = expandedFolders.value();
    for (auto& ancestor : FolderTree::ancestorsToExpand(folder, tree.sourceRoots))
        expanded.insert(std::move(ancestor));
    expandedFolders.set(std::move(expanded));
    selectFolder(folder);
}

}  // namespace geminor
