/*
 * Creates and destroys the model and carries out changes to its published state on the main
 * thread. The duplicate sets are held as an observable list and, once needed, as a snapshot of
 * shared pointers that matches the list index for index. setDuplicateGroups and replaceGroups
 * change both before groupsVersion moves on, then recompute the folder view if it is shown.
 * Setters that feed a filter or the folder view start that work only when their value really
 * changed.
 */
#include <nlohmann/json.hpp>

#include <cassert>
#include <mutex>
#include <utility>

#include "model/GeminorModel.h"
#include "model/Shards.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "platform/UserDefaults.h"

namespace geminor {

namespace {

std::weak_ptr<GeminorModel>& currentModel()
{
    // Weak, so this registration never keeps a model alive after its owners have let go of it.
    static std::weak_ptr<GeminorModel> model;
    return model;
}

}  // namespace

std::shared_ptr<GeminorModel> GeminorModel::create(ProcessedFilesDatabase& db, std::shared_ptr<ScanCache> scanCache,
                                                   std::optional<AppSettings::Preferences> fixedPreferences)
{
    assertMainThread();
    std::shared_ptr<GeminorModel> model(new GeminorModel(db, std::move(scanCache), std::move(fixedPreferences)));
    // A model with fixed preferences is not registered, so current() goes on returning the one
    // registered before it.
    if (!model->hasFixedPreferences)
        currentModel() = model;
    // Set-up cannot move into the constructor: it calls weak_from_this(), which gives an empty
    // pointer until a shared_ptr owns the object.
    model->setUp();
    return model;
}

std::shared_ptr<GeminorModel> GeminorModel::current()
{
    assertMainThread();
    return currentModel().lock();
}

// hasFixedPreferences reads the member, not the parameter that was moved from, so fixedPreferences
// must stay declared before it in the class.
GeminorModel::GeminorModel(ProcessedFilesDatabase& database, std::shared_ptr<ScanCache> cache,
                           std::optional<AppSettings::Preferences> fixed)
    : db(database), scanCache(std::move(cache)), fixedPreferences(std::move(fixed)),
      hasFixedPreferences(fixedPreferences.has_value())
{
}

GeminorModel::~GeminorModel()
{
    tearDownObservers();
    detachScanJobs();
    // Running passes publish nothing once their model is gone; stop their work early.
    if (filterTask)
        filterTask->cancel();
    if (folderGroupsTask)
        folderGroupsTask->cancel();
}

void GeminorModel::assertMainThread()
{
    assert(platform::MainExecutor::shared().isMainThread());
}

void GeminorModel::setIsStaticImport(bool value)
{
    assertMainThread();
    isStaticImport_.set(value);
    if (!hasFixedPreferences)
        platform::UserDefaults::standard().set(isStaticImportKey, value);
}

GeminorModel::SharedGroups GeminorModel::shareGroups(const std::vector<DuplicateGroup>& groups)
{
    // A copy of every set and its paths: made by a few threads.
    auto shared = std::make_shared<std::vector<std::shared_ptr<const DuplicateGroup>>>(groups.size());
    // The slots exist before the work is shared out and each index writes its own, so the order is
    // kept without a lock.
    forEachInShards(shardCountFor(groups.size(), 20'000), groups.size(), [&](std::size_t, std::size_t i) {
        (*shared)[i] = std::make_shared<const DuplicateGroup>(groups[i]);
    });
    return shared;
}

// The snapshot may be null, and replaceGroups then builds one when it needs it. Otherwise it must
// hold the same sets in the same order as the list.
void GeminorModel::setDuplicateGroups(std::vector<DuplicateGroup> groups, SharedGroups snapshot)
{
    assertMainThread();
    // Freeing a hundred thousand sets takes longer than a frame: the old
    // list and its snapshot are released on a worker.
    auto old = duplicateGroups_.exchange(std::move(groups));
    auto oldSnapshot = std::exchange(groupsSnapshot_, std::move(snapshot));
    TaskRunner::shared().release(std::move(old), std::move(oldSnapshot));
    ++groupsVersion;
    if (showsDuplicateFolders_.value())
        refreshDuplicateFolders();
}

// Keys are positions in the list before any edit; an empty value removes the set. With A, B, C, D
// and edits 1 = none, 3 = X, B is skipped, C moves to slot 1, X goes to slot 2, and the list is
// cut to three.
void GeminorModel::replaceGroups(std::map<std::size_t, std::optional<DuplicateGroup>> edits)
{
    assertMainThread();
    if (!groupsSnapshot_)
        groupsSnapshot_ = shareGroups(duplicateGroups_.value());
    const auto& before = *groupsSnapshot_;
    // The new snapshot shares every untouched set with the old one: a cleanup
    // edits a few hundred of a hundred thousand.
    auto after = std::make_shared<std::vector<std::shared_ptr<const DuplicateGroup>>>();
    after->reserve(before.size());
    duplicateGroups_.modify([&](std::vector<DuplicateGroup>& groups) {
        // The map is sorted by position, so one cursor can follow the loop. A key past the end of
        // the list is never reached and changes nothing.
        auto edit = edits.begin();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (edit != edits.end() && edit->first == i) {
                auto& replacement = (edit++)->second;
                if (!replacement)
                    continue;
                // Copied into the list first, because the next line moves the contents away into
                // the snapshot.
                groups[kept] = *replacement;
                after->push_back(std::make_shared<const DuplicateGroup>(std::move(*replacement)));
            } else {
                // Skipped while nothing has been removed yet: moving a set onto itself could empty
                // it.
                if (kept != i)
                    groups[kept] = std::move(groups[i]);
                after->push_back(before[i]);
            }
            ++kept;
        }
        groups.resize(kept);
    });
    TaskRunner::shared().release(std::exchange(groupsSnapshot_, std::move(after)));
    ++groupsVersion;
    if (showsDuplicateFolders_.value())
        refreshDuplicateFolders();
}

void GeminorModel::setSelectedFileExtensions(Extensions extensions)
{
    assertMainThread();
    // Compared before the store, which moves the new value away.
    const bool changed = extensions != selectedFileExtensions_.value();
    selectedFileExtensions_.set(std::move(extensions));
    if (changed)
        applyFilter();
}

void GeminorModel::setShowFolderSidebar(bool value)
{
    assertMainThread();
    showFolderSidebar_.set(value);
    if (!hasFixedPreferences)
        platform::UserDefaults::standard().set(showFolderSidebarKey, value);
}

void GeminorModel::setShowsDuplicateFolders(bool value)
{
    assertMainThread();
    const bool changed = value != showsDuplicateFolders_.value();
    showsDuplicateFolders_.set(value);
    // While the view is off, changes to the sets skip this work, so turning it on must compute the
    // folders afresh. Turning it off needs nothing.
    if (changed && value)
        refreshDuplicateFolders();
}

void GeminorModel::setShowsSmallFolderGroups(bool value)
{
    assertMainThread();
    const bool changed = value != showsSmallFolderGroups_.value();
    showsSmallFolderGroups_.set(value);
    if (changed)
        updateVisibleFolderGroups();
}

std::int64_t GeminorModel::setsHiddenByFilters() const
{
    const auto shown = static_cast<std::int64_t>(filteredGroups.value().size());
    // Signed, so a shown count above the total gives 0 instead of wrapping: 120 in total with 100
    // shown gives 20.
    return std::max<std::int64_t>(0, duplicateSetsTotal.value() - shown);
}


}  // namespace geminor
