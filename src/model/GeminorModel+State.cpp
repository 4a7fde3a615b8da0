#include <cassert>
#include <mutex>
#include <utility>

#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "platform/UserDefaults.h"

namespace geminor {

namespace {

std::weak_ptr<GeminorModel>& currentModel()
{
    static std::weak_ptr<GeminorModel> model;
    return model;
}

}  // namespace

std::shared_ptr<GeminorModel> GeminorModel::create(ProcessedFilesDatabase& db, std::shared_ptr<ScanCache> scanCache,
                                                   std::optional<AppSettings::Preferences> fixedPreferences)
{
    assertMainThread();
    std::shared_ptr<GeminorModel> model(new GeminorModel(db, std::move(scanCache), std::move(fixedPreferences)));
    if (!model->hasFixedPreferences)
        currentModel() = model;
    model->setUp();
    return model;
}

std::shared_ptr<GeminorModel> GeminorModel::current()
{
    assertMainThread();
    return currentModel().lock();
}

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

void GeminorModel::setDuplicateGroups(std::vector<DuplicateGroup> groups,
                                      std::shared_ptr<const std::vector<DuplicateGroup>> snapshot)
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

void GeminorModel::setSelectedFileExtensions(Extensions extensions)
{
    assertMainThread();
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
    return std::max<std::int64_t>(0, duplicateSetsTotal.value() - shown);
}


}  // namespace geminor
