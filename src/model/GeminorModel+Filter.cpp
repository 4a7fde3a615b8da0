/*
 * Narrows the duplicate sets to those matching the search text, the file extensions and the
 * selected folder, sorts them and publishes the list. A pass starts on the main thread, where the
 * model's state is packed into a request; the filtering runs on that request in the background,
 * and the outcome is stored back on the main thread. Passes can overlap, so a generation number
 * decides which one may publish. The search index, list order and folder index are kept between
 * passes and dropped once the snapshot of sets changes.
 */
#include <chrono>
#include <cstdio>
#include <utility>

#include "foundation/LogManager.h"
#include "model/FilterMatching.h"
#include "model/FolderMatcher.h"
#include "model/GeminorModel.h"
#include "model/SearchText.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"

namespace geminor {

void GeminorModel::applyFilter()
{
    assertMainThread();
    // This pass takes the search text as it is now: a search still waiting
    // for the typing to pause would only run the same pass again.
    if (searchDebounceToken_)
        platform::MainExecutor::shared().cancel(*std::exchange(searchDebounceToken_, std::nullopt));
    if (showsDuplicateFolders_.value())
        updateVisibleFolderGroups();

    FilterRequest request;
    if (!groupsSnapshot_)
        groupsSnapshot_ = shareGroups(duplicateGroups_.value());
    request.groups = groupsSnapshot_;
    // All three helpers speak of sets by their position in one snapshot, so with another snapshot
    // they would point at the wrong sets. The snapshot is remembered weakly: one that has gone
    // away locks to null, which also counts as a change.
    if (searchIndexGroups_.lock() != groupsSnapshot_) {
        TaskRunner::shared().release(std::exchange(searchIndex_, nullptr));
        TaskRunner::shared().release(std::exchange(listOrder_, nullptr));
        TaskRunner::shared().release(std::exchange(folderIndex_, nullptr));
        searchIndexGroups_ = groupsSnapshot_;
    }
    // A new sort order replaces only the list order; the search and folder indexes do not depend
    // on it and stay.
    if (!listOrder_ || listOrder_->keys() != currentSortOrder) {
        TaskRunner::shared().release(std::exchange(listOrder_, nullptr));
        listOrder_ = std::make_shared<LazyListOrder>(currentSortOrder);
    }
    request.listOrder = listOrder_;
    if (!folderIndex_ || folderIndex_->sourceRoots() != sourceRootPaths) {
        TaskRunner::shared().release(std::exchange(folderIndex_, nullptr));
        folderIndex_ = std::make_shared<LazyFolderIndex>(sourceRootPaths);
    }
    request.folderIndex = folderIndex_;
    if (!currentSearchText.value().empty()) {
        if (!searchIndex_)
            searchIndex_ = std::make_shared<LazySearchIndex>();
        request.searchIndex = searchIndex_;
    }
    request.searchText = currentSearchText.value();
    request.extensions = selectedFileExtensions_.value();
    request.sourceRoots = sourceRootPaths;
    request.chosenFolder = chosenFolder;
    request.sortOrder = currentSortOrder;
    // The key leaves out the chosen folder and the sort order, because the tree is made before the
    // list is narrowed to a folder and sorted. Selecting another folder can therefore reuse the
    // tree already shown.
    request.treeKey = FolderTreeKey{groupsVersion, request.extensions, request.searchText, request.sourceRoots};
    if (folderTreeKey && *folderTreeKey == request.treeKey)
        request.reusableTree = folderTree.value();

    // Cancelling is not enough to silence an older pass, whose result may already be posted. If
    // pass 7 has posted when pass 8 starts, publishFilterResults sees 7 against 8 and drops it.
    request.generation = ++filterGeneration;
    isFiltering.set(true);
    if (filterTask)
        filterTask->cancel();

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    filterTask = TaskRunner::shared().run(
        TaskRunner::Priority::userInitiated,
        [weakModel, request = std::move(request)](const platform::CancellationFlag& flag) mutable {
            const auto generation = request.generation;
            auto treeKey = request.treeKey;
            auto result = filterGroups(std::move(request), flag);
            // A cancelled pass posts nothing and leaves isFiltering set. When applyFilter
            // cancelled it, the pass that follows clears the flag.
            if (!result)
                return;
            platform::MainExecutor::shared().post(
                [weakModel, generation, treeKey = std::move(treeKey), result = std::move(*result)]() mutable {
                    if (auto model = weakModel.lock())
                        model->publishFilterResults(generation, std::move(result), treeKey);
                });
        });
}

std::optional<GeminorModel::FilterResult> GeminorModel::filterGroups(FilterRequest request,
                                                                     const platform::CancellationFlag& flag)
{
    std::optional<std::string> needle;
    if (!request.searchText.empty())
        needle = lowercasedForSearch(request.searchText);

    // The pass works on positions in the shared sets; the list it publishes
    // shares them too.
    const auto& groups = *request.groups;
    std::vector<std::uint32_t> kept;
    std::optional<std::vector<std::uint32_t>> found;
    if (needle && request.searchIndex)
        found = request.searchIndex->get(groups).matching(*needle);
    // Without an index, each set is tested against both the needle and the extensions in the other
    // branch. Either way kept ends up holding positions in groups.
    if (found) {
        // The index settled the needle; the extensions are tested on the sets it found.
        kept.reserve(found->size());
        for (std::size_t k = 0; k < found->size(); ++k) {
            if (k % 10'000 == 0 && flag.isCancelled())
                return std::nullopt;
            const auto& group = *groups[(*found)[k]];
            if (request.extensions.empty() || request.extensions.contains(group.fileExtension))
                kept.push_back((*found)[k]);
        }
    } else {
        kept.reserve(groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (i % 10'000 == 0 && flag.isCancelled())
                return std::nullopt;
            if (matchesFilter(*groups[i], request.extensions, needle))
                kept.push_back(static_cast<std::uint32_t>(i));
        }
    }

    if (flag.isCancelled())
        return std::nullopt;
    FilterResult result;
    const FolderTree* tree = nullptr;
    if (request.reusableTree) {
        tree = &*request.reusableTree;
    } else if (request.folderIndex && (request.folderIndex->isMade() || kept.size() * 2 >= groups.size())) {
        // The index costs about what the tree of the whole list does, and
        // then makes the tree of any part of it for little: it is made by a
        // pass that keeps at least half the list.
        result.newTree = request.folderIndex->get(groups).tree(kept);
        tree = &*result.newTree;
    } else {
        std::vector<const DuplicateGroup*> keptSets;
        keptSets.reserve(kept.size());
        for (auto position : kept)
            keptSets.push_back(groups[position].get());
        result.newTree = FolderTree::build(keptSets, request.sourceRoots);
        tree = &*result.newTree;
    }

    if (flag.isCancelled())
        return std::nullopt;
    // The choice is matched against the folders of this pass's tree, so the effective folder can
    // differ from the chosen one. The model's chosenFolder is left as it is, and later passes
    // start from it again.
    if (request.chosenFolder)
        result.effectiveFolder = FolderTree::nearestFolder(*request.chosenFolder, tree->counts);

    if (result.effectiveFolder) {
        const auto matcher = FolderMatcher::forFolder(*result.effectiveFolder, tree->sourceRoots);
        // One copy inside the folder keeps the whole set: with copies in /a and /b, the set stays
        // when /a is selected. This has to follow the making of the tree, or the tree would cover
        // only the selected folder.
        std::erase_if(kept, [&](std::uint32_t position) {
            for (const auto& copy : groups[position]->paths) {
                if (matcher.matches(copy.path))
                    return false;
            }
            return true;
        });
    }

    if (flag.isCancelled())
        return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    // The order of the whole list is made once per list and sort order; each
    // pass then picks its sets out of it, which costs a walk over the list.
    if (request.listOrder) {
        result.sorted = request.listOrder->get(groups).arrange(groups, kept);
    } else {
        result.sorted.reserve(kept.size());
        for (auto position : kept)
            result.sorted.push_back(groups[position]);
        sortGroups(result.sorted, request.sortOrder);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", took.count());
    LogManager::debug(std::string("Sort completed in ") + seconds + "s for " + std::to_string(kept.size()) +
                      " groups");
    if (flag.isCancelled())
        return std::nullopt;
    return result;
}

void GeminorModel::publishFilterResults(std::int64_t generation, FilterResult result, const FolderTreeKey& treeKey)
{
    assertMainThread();
    // A stale result returns before touching anything, isFiltering included, since a newer pass is
    // still responsible for that flag.
    if (generation != filterGeneration)
        return;
    isFiltering.set(false);

    if (result.newTree) {
        folderTreeKey = treeKey;
        auto expanded = expandedFolders.value();
        bool expandedChanged = false;
        // A root is expanded only the first time it turns up. One that is collapsed later stays
        // collapsed when new trees arrive, because seenFolderRoots still holds it.
        for (const auto& root : result.newTree->roots) {
            if (seenFolderRoots.insert(root).second) {
                expanded.insert(root);
                expandedChanged = true;
            }
        }
        TaskRunner::shared().release(folderTree.exchange(std::move(*result.newTree)));
        if (expandedChanged)
            expandedFolders.set(std::move(expanded));
    }

    if (selectedFolder.value() != result.effectiveFolder)
        selectedFolder.set(result.effectiveFolder);

    setFilter(std::move(result.sorted),
              ListFilter{treeKey.searchText, treeKey.extensions, result.effectiveFolder});
}

void GeminorModel::setFilter(std::vector<std::shared_ptr<const DuplicateGroup>> groups, std::optional<ListFilter> filter)
{
    assertMainThread();
    // A null filter replaces the groups but leaves the published filter alone. The first filter is
    // recorded without raising filterChangeVersion, which counts only changes from one filter to a
    // different one.
    if (filter && filter != publishedFilter) {
        if (publishedFilter)
            filterChangeVersion.set(filterChangeVersion.value() + 1);
        publishedFilter = std::move(filter);
    }
    filteredGroupsVersion.set(filteredGroupsVersion.value() + 1);
    TaskRunner::shared().release(filteredGroups.exchange(std::move(groups)));
}

}  // namespace geminor
