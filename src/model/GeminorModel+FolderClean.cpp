/*
 * Checks folders against a kept folder before a clean, and starts the cleanup of a finished plan.
 * The check gathers its input on the main thread, compares in the background and hands its answer
 * to a callback on the main thread. The cleanup goes through prepareFolderAction and then
 * performCleanup; in trash mode it also carries a completion that deals with the folders it
 * emptied.
 */
#include "model/FolderClean.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"

namespace geminor {

void GeminorModel::checkFolderClean(const std::string& kept, const std::vector<std::string>& folders,
                                    std::function<void(FolderCleanCheck)> done)
{
    assertMainThread();
    currentGroupsSnapshot();
    auto input = makeFolderActionInput(std::nullopt);
    std::vector<RemoteScanSource> remotes;
    for (const auto& [key, remote] : nasHelperRemotes)
        remotes.push_back(remote);
    ContentComparisonContext context;
    context.database = &db;
    context.remoteRoots = HashingEngine::remoteRoots(remotes);
    context.preferences = input.preferences;
    context.sourcePaths = input.sourcePaths;
    const auto mode = input.mode;
    isPreparingFolderAction.set(true);

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    TaskRunner::shared().run(
        TaskRunner::Priority::userInitiated,
        [weakModel, kept, folders, input = std::move(input), context = std::move(context), cache = scanCache, mode,
         done = std::move(done)](const platform::CancellationFlag&) mutable {
            // An input without a snapshot counts as having no groups. The static empty list lets
            // both branches yield a reference, so a present list is not copied.
            static const std::vector<std::shared_ptr<const DuplicateGroup>> noGroups;
            const auto& groups = input.groups ? *input.groups : noGroups;
            // The comparison callback borrows context, which belongs to this task's closure, so it
            // is valid only while this call runs.
            auto check = makeFolderCleanCheck(
                kept, folders, groups, *cache, input.sourcePaths, mode,
                [&context](const std::string& a, const std::string& b, std::uint64_t size) {
                    return sameContent(a, b, size, context);
                });
            platform::MainExecutor::shared().post(
                [weakModel, check = std::move(check), done = std::move(done)]() mutable {
                    // The answer is owed whatever became of the model.
                    if (auto model = weakModel.lock()) {
                        model->isPreparingFolderAction.set(false);
                        // A reset requested meanwhile waited for the check.
                        model->workBlockingResetEnded();
                    }
                    done(std::move(check));
                });
        });
}

void GeminorModel::cleanFolders(FolderCleanPlan plan, AppSettings::CleanupMode mode, bool includeUnmatched)
{
    assertMainThread();
    if (isCleaningUp.value() || isPromoting.value()) {
        lastErrorMessage.set(std::string("A cleanup is already running. Wait for it to finish, then try again."));
        return;
    }
    std::vector<std::string> sourcePaths;
    for (const auto& source : sourceFolders_.value())
        sourcePaths.push_back(source.path);

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    std::function<void(CleanupReport&, bool, const CleanupServices&)> completion;
    if (mode == AppSettings::CleanupMode::trash) {
        // std::function may copy its callable, so the removal is held by shared pointer and each
        // copy works on the same object.
        auto removal = std::make_shared<EmptiedFolderRemoval>();
        // This reads the whole plan, so it comes before the summary and stamps are dropped from
        // the removal's copy.
        removal->ignored = ignoredItems(plan, includeUnmatched);
        removal->plan = plan;
        // The removal needs only the folders; the run holds the items.
        removal->plan.summary = {};
        removal->plan.unscannedStamps.clear();
        removal->sourcePaths = std::move(sourcePaths);
        // A weak check lets the removal ask whether the model still exists without keeping it
        // alive.
        removal->ownerAlive = [weakModel] { return !weakModel.expired(); };
        completion = [removal](CleanupReport& report, bool cancelled, const CleanupServices& services) {
            removeEmptiedFolders(report, cancelled, *removal, services);
        };
    }
    auto primaryPlan = plan.primaryPlan;
    // The cleanup waits for prepareFolderAction to call back, and the model is locked anew because
    // it may be gone by then. The summary and completion are moved on from the callback, so it can
    // serve only one call. Outside trash mode the completion is empty.
    prepareFolderAction(std::move(primaryPlan), [weakModel, mode, summary = std::move(plan.summary),
                                                 completion = std::move(completion)]() mutable {
        if (auto model = weakModel.lock())
            model->performCleanup(mode, std::nullopt, std::move(summary), false, std::move(completion));
    });
}

}  // namespace geminor
