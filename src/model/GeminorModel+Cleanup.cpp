/*
 * Carries a cleanup from a request on the main thread, through a thread of its own, back into the
 * model. cleanPath and cleanGroup build the items and go through startCleanup to performCleanup,
 * which packs what the run needs into a CleanupJob and starts the thread. The run reports back
 * through CleanupRunHost, whose weak model pointer leads to the static progress and finish
 * methods. isCleaningUp stands from performCleanup to finishCleanup and turns a second run away.
 * The finished report is then written on a serial queue.
 */
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/HashFile.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

namespace geminor {

namespace {

// Up to this many edits are applied to the published sets in place; more are
// cheaper to read back from the database in one rebuild.
constexpr std::size_t maximumInPlaceMutations = 200;

// Serial, so two saves never race for the same file name.
platform::SerialQueue& reportsQueue()
{
    // Made at first use and shared by saveCleanupReport and waitUntilReportSavesEnded; the wait
    // works only because it goes through the same queue as the saves.
    static platform::SerialQueue queue("app.norvale.geminor.reports");
    return queue;
}

// Guards runningCleanupThreads. The count belongs to the process, not to one model, so a wait
// covers the runs of every model.
std::mutex cleanupThreadsLock;
std::condition_variable cleanupThreadsEnded;
std::int64_t runningCleanupThreads = 0;

// A run holds no worker slot: the filter passes and the scan's hashing keep
// theirs while it goes.
void startCleanupThread(std::function<void()> body)
{
    {
        // Counted before the thread exists: if the thread counted itself, a wait begun right after
        // this function returned could still read 0 and end too early.
        std::lock_guard lock(cleanupThreadsLock);
        ++runningCleanupThreads;
    }
    std::thread([body = std::move(body)] {
        body();
        // Taken only after the body has returned, so a long run never blocks another start. A
        // waiter needs this same lock to go on, so it can't return before notify_all has been
        // called.
        std::lock_guard lock(cleanupThreadsLock);
        --runningCleanupThreads;
        cleanupThreadsEnded.notify_all();
    }).detach();
}

std::string progressText(std::int64_t processed, std::size_t total)
{
    return "Cleaning " + std::to_string(processed) + " / " + std::to_string(total);
}

// The toast of a quick run that cleaned its one file.
std::string toastWord(CleanupAction action)
{
    switch (action) {
    case CleanupAction::symlink:
        return "Linked";
    case CleanupAction::clone:
        return "Cloned";
    default:
        return "Cleaned";
    }
}

}  // namespace

// Held by the model, and weakly by the engine; it holds the model weakly, so a
// model that goes away during a run reads as a stop request.
class GeminorModel::CleanupRunHost : public CleanupHost {
public:
    explicit CleanupRunHost(std::weak_ptr<GeminorModel> model) : model_(std::move(model)) {}

    bool cleanupCancelled() const override
    {
        // The strong pointer lives for this one read of the flag, so a long run doesn't keep the
        // model alive.
        auto model = model_.lock();
        return !model || model->cleanupCancelled.load();
    }
    void advanceCleanupProgress() override { GeminorModel::advanceCleanupProgress(model_); }
    void setCleanupProgress(std::int64_t count, std::int64_t total) override
    {
        GeminorModel::setCleanupProgress(model_, count, static_cast<std::size_t>(total));
    }
    void finishCleanup(CleanupReport report, bool quick, std::vector<CleanupEdit> edits,
                       std::optional<std::string> failure) override
    {
        // Edits become mutations one for one and in order. Each kind other than markClone turns
        // into a removePath.
        std::vector<GroupMutation> mutations;
        mutations.reserve(edits.size());
        for (auto& edit : edits) {
            mutations.push_back(edit.kind == CleanupEdit::Kind::markClone
                                    ? GroupMutation::markClone(std::move(edit.assetID), std::move(edit.path))
                                    : GroupMutation::removePath(std::move(edit.assetID), std::move(edit.path)));
        }
        GeminorModel::finishCleanup(model_, std::move(report), quick, std::move(mutations), std::move(failure));
    }

private:
    std::weak_ptr<GeminorModel> model_;
};

// Looks the path up in the published sets, so the set's id and the file size come from the current
// list and not from the caller. The first match is cleaned and ends the search; a path no longer
// listed gives a message and starts nothing.
void GeminorModel::cleanPath(const std::string& path, const std::string& primaryPath,
                             std::optional<AppSettings::CleanupMode> mode)
{
    assertMainThread();
    for (const auto& group : duplicateGroups_.value()) {
        for (const auto& copy : group.paths) {
            if (copy.path != path)
                continue;
            CleanupItem item;
            item.path = copy.path;
            item.assetID = group.id;
            item.primaryPath = primaryPath;
            item.fileSize = copy.fileSize;
            startCleanup({std::move(item)}, mode);
            return;
        }
    }
    const auto name = std::filesystem::path(path).filename().string();
    lastErrorMessage.set("\u201C" + name + "\u201D is no longer in the duplicate list. Nothing was cleaned.");
}

void GeminorModel::cleanGroup(const DuplicateGroup& group, std::optional<AppSettings::CleanupMode> mode)
{
    assertMainThread();
    // Each item names the copy that stays, so a set without a primary starts nothing and shows no
    // message.
    if (!group.primaryPath)
        return;
    std::vector<CleanupItem> items;
    for (const auto& copy : group.paths) {
        // If this leaves no items at all, startCleanup returns quietly.
        if (!copy.isCleanable())
            continue;
        CleanupItem item;
        item.path = copy.path;
        item.assetID = group.id;
        item.primaryPath = *group.primaryPath;
        item.fileSize = copy.fileSize;
        items.push_back(std::move(item));
    }
    startCleanup(std::move(items), mode);
}

void GeminorModel::startCleanup(std::vector<CleanupItem> items, std::optional<AppSettings::CleanupMode> mode)
{
    assertMainThread();
    // Tested before the running check, so an empty request never brings up the message about a run
    // in progress.
    if (items.empty())
        return;
    if (isCleaningUp.value()) {
        lastErrorMessage.set(std::string(cleanupRunningText));
        return;
    }
    CleanupSummary summary;
    // The start value sets the type of the running sum: a plain 0 would make accumulate carry the
    // bytes in an int.
    summary.totalBytes = std::accumulate(items.begin(), items.end(), std::uint64_t{0},
                                         [](std::uint64_t sum, const CleanupItem& item) { return sum + item.fileSize; });
    summary.filesToProcess = std::move(items);
    // The folder can stay empty because performCleanup reads it only when it has to make the
    // summary itself.
    performCleanup(mode.value_or(cleanupMode()), std::nullopt, std::move(summary), true);
}

void GeminorModel::performCleanup(AppSettings::CleanupMode mode, const std::optional<std::string>& folder,
                                  std::optional<CleanupSummary> summary, bool quick,
                                  std::function<void(CleanupReport&, bool, const CleanupServices&)> completion)
{
    assertMainThread();
    // startCleanup has checked this already, but cleanOriginals arrives here directly after a
    // database write, and another run may have started meanwhile.
    if (isCleaningUp.value()) {
        lastErrorMessage.set(std::string(cleanupRunningText));
        return;
    }
    if (!summary) {
        // Called to fill groupsSnapshot_: makeFolderActionInput is const and can only use a
        // snapshot that is already there, not keep a new one.
        currentGroupsSnapshot();
        summary = makeCleanupSummary(makeFolderActionInput(folder));
    }
    if (!quick)
        cancelBackgroundVerification();

    CleanupJob job;
    for (const auto& source : sourceFolders_.value()) {
        // An unavailable source is listed in both places, so the job still knows it as a root.
        job.roots.push_back(source.path);
        if (!source.isAvailable)
            job.unavailableRoots.insert(source.path);
    }

    // Cleared before the thread starts; done later, it could wipe out a stop already requested for
    // this run.
    cleanupCancelled = false;
    // The numbers are set before isCleaningUp, so whoever sees the run as active finds its own
    // totals and not those of the last one. They also have to be read before summary is moved into
    // the job.
    cleanupTotal.set(static_cast<std::int64_t>(summary->filesToProcess.size()));
    cleanupProcessed.set(0);
    cleanupProgress.set(progressText(0, summary->filesToProcess.size()));
    isCleaningUp.set(true);

    job.isStaticImport = isStaticImport_.value();
    std::vector<RemoteScanSource> remotes;
    for (const auto& [key, remote] : nasHelperRemotes)
        remotes.push_back(remote);
    job.remoteRoots = HashingEngine::remoteRoots(remotes);
    // Made at the first run and kept for later ones. It can't be made in the model's constructor,
    // where weak_from_this would still give an empty pointer.
    if (!cleanupHost_)
        cleanupHost_ = std::make_shared<CleanupRunHost>(weak_from_this());
    job.host = cleanupHost_;
    job.mode = mode;
    job.summary = std::move(*summary);
    // The job doesn't own the database, which therefore has to outlive the run.
    job.db = &db;
    job.scanCache = scanCache;
    job.completion = std::move(completion);
    job.quick = quick;
    if (fixedPreferences)
        job.services.preferences = CleanupPreferences(*fixedPreferences);
    job.hashFile = hashFile;
    // Comes after all fields are filled, so the hook sees the job as it will run.
    if (prepareCleanupJob)
        prepareCleanupJob(job);
    // std::function takes only copyable callables, so CleanupJob has to stay copyable although it
    // is only moved here.
    startCleanupThread([job = std::move(job)]() mutable { runCleanupItems(std::move(job)); });
}

void GeminorModel::advanceCleanupProgress(const std::weak_ptr<GeminorModel>& weakModel)
{
    auto model = weakModel.lock();
    if (!model)
        return;
    model->cleanupProcessed.set(model->cleanupProcessed.value() + 1);
    // The text is built from the count just stored, so the two agree: after 4 of 12 files, the
    // call stores 5 and shows "Cleaning 5 / 12".
    model->cleanupProgress.set(progressText(model->cleanupProcessed.value(),
                                            static_cast<std::size_t>(model->cleanupTotal.value())));
}

void GeminorModel::setCleanupProgress(const std::weak_ptr<GeminorModel>& weakModel, std::int64_t count,
                                      std::size_t total)
{
    auto model = weakModel.lock();
    if (!model)
        return;
    model->cleanupProcessed.set(count);
    // The text uses the total passed in; cleanupTotal keeps the value performCleanup gave it.
    model->cleanupProgress.set(progressText(count, total));
}

// Ends the run in a fixed order: progress state, report, message, sets, then the work that had
// waited. If the model is gone, nothing is saved or shown.
void GeminorModel::finishCleanup(const std::weak_ptr<GeminorModel>& weakModel, CleanupReport report, bool quick,
                                 std::vector<GroupMutation> mutations, std::optional<std::string> failure)
{
    auto model = weakModel.lock();
    if (!model)
        return;
    assertMainThread();
    model->isCleaningUp.set(false);
    model->cleanupProgress.set(std::string());
    model->cleanupProcessed.set(0);
    model->cleanupTotal.set(0);

    // Counted in this same turn as isCleaningUp falls, so the quit's wait
    // never finds the run idle before its report's save is counted.
    model->saveCleanupReport(report);

    const auto& results = report.fileResults;
    // A failed run shows its message instead of the report, a quick run that cleaned its single
    // file shows a toast, and the rest show the report.
    if (failure) {
        const std::string text = *failure + ". The files cleaned before it stay cleaned; the cleanup report lists " +
                                 "every file the run dealt with.";
        // A message still showing is kept in front of the new one. The joined text is complete
        // before set replaces the value that shown refers to.
        const auto& shown = model->lastErrorMessage.value();
        model->lastErrorMessage.set(shown && !shown->empty() ? *shown + "\n\n" + text : text);
    } else if (quick && results.size() == 1 && results.front().success) {
        const auto name = std::filesystem::path(results.front().path).filename().string();
        model->showToast(toastWord(results.front().action) + " " + name);
    } else {
        model->cleanupReport.set(report);
    }

    if (report.succeededCount() > 0) {
        model->refreshDeferred = false;
        // 200 mutations are still applied in place; 201 lead to refreshDuplicates.
        if (mutations.size() <= maximumInPlaceMutations)
            model->applyGroupMutations(mutations);
        else
            model->refreshDuplicates();
    }
    // Reached after failed runs and runs that cleaned nothing too, since queued events and a
    // waiting reset don't depend on the outcome.
    model->drainFSEventQueue();
    // A reset requested during the run waited for it.
    model->workBlockingResetEnded();
}

void GeminorModel::saveCleanupReport(const CleanupReport& report)
{
    assertMainThread();
    // Published even with fixed preferences, which only keep the report from being written to
    // disk.
    lastCleanupReport.set(report);
    if (hasFixedPreferences)
        return;
    // Raised here and lowered in the step posted below, both on the main thread, so the count
    // needs no lock. A save that throws a std::exception still reaches that step.
    ++cleanupReportsSaving;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    reportsQueue().async([weakModel, report] {
        const auto folder = CleanupReport::reportsFolder();
        std::optional<std::string> failure;
        try {
            const auto file = report.autoSave(folder);
            LogManager::info("Cleanup report saved: " + file.string() + " (" +
                             std::to_string(report.fileResults.size()) + " file(s))");
        } catch (const std::exception& error) {
            failure = error.what();
            LogManager::error("Couldn't save the cleanup report to " + folder.string() + ": " + *failure);
        }
        platform::MainExecutor::shared().post([weakModel, failure] {
            auto model = weakModel.lock();
            if (!model)
                return;
            if (failure) {
                const std::string text = "The cleanup finished, but its report couldn't be saved: " + *failure;
                const auto& shown = model->lastErrorMessage.value();
                model->lastErrorMessage.set(shown && !shown->empty() ? *shown + "\n\n" + text : text);
            }
            --model->cleanupReportsSaving;
        });
    });
}

// Blocks the caller until the count is 0, and returns at once if it already is. A run counts as
// ended when its body has returned.
void GeminorModel::waitUntilCleanupRunsEnded()
{
    std::unique_lock lock(cleanupThreadsLock);
    cleanupThreadsEnded.wait(lock, [] { return runningCleanupThreads == 0; });
}

void GeminorModel::waitUntilReportSavesEnded()
{
    // On a serial queue this empty task runs after the saves queued before it, so their files are
    // dealt with by then. The steps they post to the main thread may still be pending.
    reportsQueue().sync([] {});
}

}  // namespace geminor
