/*
 * Collects the model's publications into a bit set and replays them as Qt signals from the event
 * loop. Each subscription made in the constructor calls mark, which sets a bit and queues flush if
 * none is waiting; flush takes the whole set and emits one signal per bit. Several values may
 * share a bit, so a signal says which area changed but not which value, and its receivers have to
 * read the model again.
 */
#include "app/ModelAdapter.h"

#include "model/GeminorModel.h"

namespace geminor::app {

namespace {

// Returns the closure that ends the subscription. It keeps a reference to the published value, so
// it must run while the model is alive; model_ holds the model for that long.
template <class T, class F>
std::function<void()> watch(const platform::Published<T>& value, F onChange)
{
    // The cast is there because subscribing needs a non-const object; the value itself is not
    // written.
    auto& published = const_cast<platform::Published<T>&>(value);
    const auto token = published.subscribe([onChange](const T&) { onChange(); });
    return [&published, token] { published.unsubscribe(token); };
}

}  // namespace

ModelAdapter::ModelAdapter(std::shared_ptr<GeminorModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model))
{
    auto& m = *model_;
    unsubscribers_.push_back(watch(m.filteredGroups, [this] { mark(filteredGroups); }));
    unsubscribers_.push_back(watch(m.duplicateGroups(), [this] { mark(duplicateGroups); }));
    unsubscribers_.push_back(watch(m.showFolderSidebar(), [this] { mark(sidebar); }));
    // Cleanup, promotion and folder preparation share one bit, so one ending as another starts in
    // the same turn gives a single runningActionsChanged.
    unsubscribers_.push_back(watch(m.isCleaningUp, [this] { mark(runningActions); }));
    unsubscribers_.push_back(watch(m.isPromoting, [this] { mark(runningActions); }));
    unsubscribers_.push_back(watch(m.isPreparingFolderAction, [this] { mark(runningActions); }));
    unsubscribers_.push_back(watch(m.isScanning, [this] { mark(scanning); }));
    unsubscribers_.push_back(watch(m.isQuitting, [this] { mark(quitting); }));
    unsubscribers_.push_back(watch(m.showsDuplicateFolders(), [this] { mark(foldersMode); }));
    const auto statusChange = [this] { mark(Change::status); };
    unsubscribers_.push_back(watch(m.totalAssets, statusChange));
    unsubscribers_.push_back(watch(m.totalDuplicates, statusChange));
    unsubscribers_.push_back(watch(m.totalWastedBytes, statusChange));
    unsubscribers_.push_back(watch(m.duplicateSetsTotal, statusChange));
    unsubscribers_.push_back(watch(m.scanProgress, statusChange));
    unsubscribers_.push_back(watch(m.scanProgressInfo, statusChange));
    unsubscribers_.push_back(watch(m.isLoadingResults, statusChange));
    unsubscribers_.push_back(watch(m.isVerifyingInBackground, statusChange));
    unsubscribers_.push_back(watch(m.backgroundVerificationProgress, statusChange));
    unsubscribers_.push_back(watch(m.lastScanDate, statusChange));
    unsubscribers_.push_back(watch(m.fileExtensionCounts, statusChange));
    unsubscribers_.push_back(watch(m.selectedFileExtensions(), statusChange));
    unsubscribers_.push_back(watch(m.isWatching, statusChange));
    unsubscribers_.push_back(watch(m.isStaticImport(), statusChange));
    unsubscribers_.push_back(watch(m.sourceFolders(), statusChange));
    unsubscribers_.push_back(watch(m.isUpdatingDatabase, statusChange));
    unsubscribers_.push_back(watch(m.showsSmallFolderGroups(), statusChange));
    unsubscribers_.push_back(watch(m.visibleFolderGroups, statusChange));
    unsubscribers_.push_back(watch(m.visibleFolderGroupsVersion, statusChange));
    unsubscribers_.push_back(watch(m.hiddenSmallFolderGroups, statusChange));
    unsubscribers_.push_back(watch(m.nasHelperShares, statusChange));
    unsubscribers_.push_back(watch(m.isFindingDuplicateFolders, statusChange));
    unsubscribers_.push_back(watch(m.toastMessage, [this] { mark(toast); }));
    unsubscribers_.push_back(watch(m.lastErrorMessage, [this] { mark(error); }));
    unsubscribers_.push_back(watch(m.cleanupReport, [this] { mark(cleanupReport); }));
    const auto progressChange = [this] { mark(cleanupProgress); };
    unsubscribers_.push_back(watch(m.cleanupProgress, progressChange));
    unsubscribers_.push_back(watch(m.cleanupProcessed, progressChange));
    unsubscribers_.push_back(watch(m.cleanupTotal, progressChange));
}

ModelAdapter::~ModelAdapter()
{
    // The members are still intact in the destructor's body, so the model outlives these calls.
    // The handlers capture this and must be gone before the object is.
    for (auto& unsubscribe : unsubscribers_)
        unsubscribe();
}

void ModelAdapter::mark(Change change)
{
    // A non-zero set means a flush is already queued. For example, filteredGroups (1) followed by
    // status (128) leaves 129 and one queued flush.
    const bool scheduled = pending_ != 0;
    pending_ |= change;
    if (!scheduled)
        QMetaObject::invokeMethod(this, &ModelAdapter::flush, Qt::QueuedConnection);
}

void ModelAdapter::flush()
{
    const auto changes = pending_;
    // Emptied before the first signal, so a slot that changes the model starts a new set and
    // queues another flush instead of losing its change.
    pending_ = 0;
    // The signals follow the order written here, whatever order the values were published in:
    // duplicateGroupsChanged comes before filteredGroupsChanged.
    if (changes & duplicateGroups)
        emit duplicateGroupsChanged();
    if (changes & filteredGroups)
        emit filteredGroupsChanged();
    if (changes & sidebar)
        emit sidebarChanged();
    if (changes & runningActions)
        emit runningActionsChanged();
    if (changes & scanning)
        emit scanningChanged();
    if (changes & quitting)
        emit quittingChanged();
    if (changes & foldersMode)
        emit foldersModeChanged();
    if (changes & status)
        emit statusChanged();
    if (changes & toast)
        emit toastChanged();
    if (changes & error)
        emit errorChanged();
    if (changes & cleanupReport)
        emit cleanupReportChanged();
    if (changes & cleanupProgress)
        emit cleanupProgressChanged();
}

}  // namespace geminor::app
