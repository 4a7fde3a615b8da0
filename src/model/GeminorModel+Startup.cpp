#include <any>
#include <chrono>

#include "cleanup/InterruptedReplacements.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "scan/database/ScanCache.h"

namespace geminor {

namespace {

constexpr double searchDebounceSeconds = 0.150;
// Twice the database's change debounce: two edits that close together give
// one notice, so a raise must not wait beyond that for its notice.
constexpr double suppressionLifetimeSeconds = 1.0;

}  // namespace

void GeminorModel::setUp()
{
    assertMainThread();
    auto& defaults = platform::UserDefaults::standard();
    showFolderSidebar_.set(defaults.boolean(showFolderSidebarKey).value_or(true));

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    auto& center = platform::NotificationCenter::defaultCenter();
    // Notices may be posted on any thread; the reactions run on the main one.
    auto onMain = [weakModel](auto reaction) {
        return [weakModel, reaction](const platform::Notification& notice) {
            auto deliver = [weakModel, reaction, notice] {
                if (auto model = weakModel.lock())
                    reaction(*model, notice);
            };
            if (platform::MainExecutor::shared().isMainThread())
                deliver();
            else
                platform::MainExecutor::shared().post(deliver);
        };
    };
    observerTokens_.push_back(center.addObserver(
        "DatabaseUpdated", onMain([](GeminorModel& model, const platform::Notification&) {
            model.databaseDidChange();
        })));

    auto busyChanged = [weakModel](const bool&) {
        if (auto model = weakModel.lock())
            model->busyFlagsChanged();
    };
    isScanning.subscribe(busyChanged);
    isCleaningUp.subscribe(busyChanged);
    isVerifyingInBackground.subscribe(busyChanged);
    busyFlagsChanged();

    observerTokens_.push_back(center.addObserver(
        "VerifyInBackgroundChanged", onMain([](GeminorModel& model, const platform::Notification& notice) {
            const bool* on = std::any_cast<bool>(&notice.object);
            model.verifyInBackgroundChanged(on != nullptr && *on);
        })));

    currentSearchText.subscribe([weakModel](const std::string&) {
        if (auto model = weakModel.lock())
            model->scheduleSearchFilter();
    });
    scheduleSearchFilter();

    if (auto schemaError = db.schemaError())
        lastErrorMessage.set(*schemaError);
    // A damaged file found at the open was set aside before this model came.
    filesSetAsideSeen_ = db.filesSetAside();
    if (auto notice = db.takeDamageNotice())
        appendErrorMessage(*notice);

    if (hasFixedPreferences)
        return;
    // A cleanup that ended between the steps of a replacement left items
    // beside its duplicates; they are put right on a worker, not here.
    TaskRunner::shared().run(TaskRunner::Priority::utility, [](const platform::CancellationFlag&) {
        recoverInterruptedReplacements(CleanupServices{});
    });
    settleInterruptedHerdlineImport();
    const bool allSourcesIdentified = restoreSourceFolders();
    mountObservation_ = platform::Workspace::observeMounts([weakModel](const std::string&) {
        if (auto model = weakModel.lock())
            model->reconnectSourceFolders();
    });
    setIsStaticImport(defaults.boolean(isStaticImportKey).value_or(false));
    loadAtLaunch(allSourcesIdentified, [weakModel] {
        auto model = weakModel.lock();
        if (model && !model->isStaticImport_.value() && !model->sourceRootPaths.empty() &&
            AppSettings::load().isWatchingEnabled)
            model->startWatchingAll();
    });
}

void GeminorModel::tearDownObservers()
{
    for (auto token : observerTokens_)
        platform::NotificationCenter::defaultCenter().removeObserver(token);
    observerTokens_.clear();
    mountObservation_.reset();
    if (searchDebounceToken_)
        platform::MainExecutor::shared().cancel(*searchDebounceToken_);
}

void GeminorModel::suppressNextDatabaseNotification()
{
    assertMainThread();
    ++suppressDatabaseNotificationCount;
    suppressionDeadline_ = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(suppressionLifetimeSeconds));
}

void GeminorModel::databaseDidChange()
{
    assertMainThread();
    if (const auto setAside = db.filesSetAside(); setAside != filesSetAsideSeen_) {
        filesSetAsideSeen_ = setAside;
        databaseFileSetAside();
    }
    if (suppressDatabaseNotificationCount > 0) {
        if (std::chrono::steady_clock::now() <= suppressionDeadline_) {
            --suppressDatabaseNotificationCount;
            return;
        }
        // The edits it stood for were announced long ago: this is another change.
        suppressDatabaseNotificationCount = 0;
    }
    if (isBusy()) {
        refreshDeferred = true;
        return;
    }
    refreshDuplicates();
}

void GeminorModel::databaseFileSetAside()
{
    // The sets shown come from the file set aside: the refresh below reads
    // the fresh one, whatever edits of this model were still to be announced.
    suppressDatabaseNotificationCount = 0;
    // So does the scan cache. It is read again from the fresh file once no
    // scan writes into it (a scan that ran into the damage read its own
    // again); until then a scan would skip the files it holds as unchanged.
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    whenScanJobsEnd([weakModel] {
        auto model = weakModel.lock();
        if (!model)
            return;
        // A scan that ran into the damage has told the user itself, with this text.
        if (auto notice = model->db.takeDamageNotice())
            model->appendErrorMessage(*notice);
        auto* database = &model->db;
        auto cache = model->scanCache;
        const auto epoch = cache->epoch();
        TaskRunner::shared().run(TaskRunner::Priority::utility, [database, cache, epoch](const platform::CancellationFlag&) {
            cache->load(database->loadFullCache(), epoch, false);
        });
    });
}

void GeminorModel::busyFlagsChanged()
{
    const bool busy = isBusy();
    if (lastCombinedBusy_ == busy)
        return;
    lastCombinedBusy_ = busy;
    if (busy)
        return;
    // Checked a turn later, after every flag of this change has been stored.
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    platform::MainExecutor::shared().post([weakModel] {
        auto model = weakModel.lock();
        if (model && model->refreshDeferred && !model->isBusy())
            model->refreshDuplicates();
    });
}

void GeminorModel::verifyInBackgroundChanged(bool on)
{
    assertMainThread();
    if (!on) {
        cancelBackgroundVerification();
        return;
    }
    const auto method = preferences().hashVerification;
    if (method == AppSettings::HashVerification::multisample)
        return;
    // A cleanup or folder action is rewriting the very files it would hash.
    if (duplicateGroups_.value().empty() || isBusy() || isActionRunning() || isStaticImport_.value())
        return;
    ++backgroundVerificationStarts;
    startBackgroundVerification(duplicateGroups_.value(), method);
}

void GeminorModel::scheduleSearchFilter()
{
    auto& executor = platform::MainExecutor::shared();
    if (searchDebounceToken_)
        executor.cancel(*searchDebounceToken_);
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    searchDebounceToken_ = executor.postAfter(searchDebounceSeconds, [weakModel] {
        if (auto model = weakModel.lock()) {
            model->searchDebounceToken_.reset();
            model->applyFilter();
        }
    });
}

}  // namespace geminor
