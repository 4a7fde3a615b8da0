/*
 * Prepares and carries out actions on a whole folder. cleanupSummary, primaryPlan and
 * originalsCleanupPlan gather their input on the main thread, compute on a worker through
 * prepareOffMainThread and hand the plan back on the main thread; a shared snapshot of the sets
 * spares the worker from reading the live model. prepareFolderAction stores a plan's new primaries
 * in the database, and markFolderPrimary then makes the same change in memory. cleanOriginals
 * joins both steps to performCleanup, which starts only after the primaries are stored.
 */
#include <cstdio>
#include <unordered_map>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/PathLocks.h"
#include "model/TaskRunner.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"

namespace geminor {

namespace {

// Plans stat source roots and may wait on the helper: `work` runs on a
// worker while `isPreparingFolderAction` is set. `done` gets the plan on the
// main thread even when the model is gone by then.
template <class Plan>
void prepareOffMainThread(GeminorModel& owner, std::function<Plan()> work, std::function<void(Plan)> done)
{
    // Raised here and not in the task, so the flag already stands when this call returns, even if
    // the work hasn't begun.
    owner.isPreparingFolderAction.set(true);
    std::weak_ptr<GeminorModel> weakModel = owner.weak_from_this();
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated,
                             [weakModel, work = std::move(work), done = std::move(done)](const auto&) {
                                 // Works on what it captured, so the model needn't be locked, or
                                 // even exist, while the plan is made.
                                 auto plan = work();
                                 platform::MainExecutor::shared().post([weakModel, plan = std::move(plan), done] {
                                     // The flag falls and a waiting reset gets its turn before
                                     // done runs, so done can start the next step from a settled
                                     // state.
                                     if (auto model = weakModel.lock()) {
                                         model->isPreparingFolderAction.set(false);
                                         // A reset requested meanwhile waited for the plan.
                                         model->workBlockingResetEnded();
                                     }
                                     if (done)
                                         done(plan);
                                 });
                             });
}

// "/" stays "/"; otherwise what follows the last "/", so a folder given with
// a final "/" has an empty name.
std::string folderDisplayName(const std::string& folder)
{
    if (folder == "/")
        return folder;
    // For "/data/photos" the last slash is at 5, so the name starts at 6: "photos".
    const auto slash = folder.rfind('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

std::string secondsText(double seconds)
{
    // snprintf cuts what doesn't fit, so a huge value can't overrun the buffer. 0.01234 becomes
    // "0.012".
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

GeminorModel::SharedGroups GeminorModel::currentGroupsSnapshot()
{
    assertMainThread();
    // The sets are shared once and the same pointer is handed out for as long as groupsSnapshot_
    // holds it. There is no lock, hence the main thread only.
    if (!groupsSnapshot_)
        groupsSnapshot_ = shareGroups(duplicateGroups_.value());
    return groupsSnapshot_;
}

FolderActionInput GeminorModel::makeFolderActionInput(const std::optional<std::string>& folder) const
{
    assertMainThread();
    FolderActionInput input;
    // Without a snapshot the groups are shared for this input alone, since a const method can't
    // store the result. Callers that want it reused call currentGroupsSnapshot first.
    input.groups = groupsSnapshot_ ? groupsSnapshot_ : shareGroups(duplicateGroups_.value());
    input.folder = folder;
    if (folder)
        input.matcher = FolderMatcher{*folder, {}};
    for (const auto& source : sourceFolders_.value())
        input.sourcePaths.push_back(source.path);
    input.mode = cleanupMode();
    if (fixedPreferences)
        input.preferences = CleanupPreferences(*fixedPreferences);
    return input;
}

void GeminorModel::cleanupSummary(const std::optional<std::string>& folder, std::function<void(CleanupSummary)> done)
{
    assertMainThread();
    currentGroupsSnapshot();
    auto input = makeFolderActionInput(folder);
    prepareOffMainThread<CleanupSummary>(
        *this, [input = std::move(input)] { return makeCleanupSummary(input); }, std::move(done));
}

std::string GeminorModel::cleanupConfirmationText(const CleanupSummary& summary,
                                                  std::optional<AppSettings::CleanupMode> mode) const
{
    auto current = preferences();
    // Only the mode is replaced in the copied preferences, so the text describes the run about to
    // start even when its mode differs from the setting.
    current.cleanupMode = mode.value_or(cleanupMode());
    // The namespace is needed: unqualified, the name would find this member and hide the free
    // function.
    return geminor::cleanupConfirmationText(summary, current);
}

void GeminorModel::primaryPlan(const std::string& folder, std::function<void(PrimaryPlan)> done)
{
    assertMainThread();
    // The worker's copy of this pointer keeps these sets alive even if the model drops its
    // snapshot meanwhile.
    auto groups = currentGroupsSnapshot();
    prepareOffMainThread<PrimaryPlan>(
        *this, [folder, groups = std::move(groups)] { return makePrimaryPlan(folder, *groups); }, std::move(done));
}

void GeminorModel::prepareFolderAction(PrimaryPlan plan, std::function<void()> completion)
{
    assertMainThread();
    // With nothing to change, the completion runs before this call returns, without a database
    // write or a toast. cleanOriginals then goes straight on to cleaning.
    if (plan.changes.empty()) {
        if (completion)
            completion();
        return;
    }
    auto name = folderDisplayName(plan.folder);
    isPromoting.set(true);
    const double start = platform::monotonicSeconds();
    auto* database = &db;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The database write waits for its queue, which a scan may keep busy.
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated, [weakModel, database, start, name = std::move(name),
                                                                   plan = std::move(plan),
                                                                   completion = std::move(completion)](const auto&) {
        std::vector<std::pair<std::string, std::string>> pairs;
        // A separate list because the hold takes its paths over, while the plan is still needed on
        // the main thread.
        std::vector<std::string> paths;
        for (const auto& change : plan.changes) {
            pairs.emplace_back(change.assetID, change.path);
            paths.push_back(change.path);
        }
        // Declared outside the block so that the paths are released right after the write, before
        // the main thread gets its turn.
        bool success = false;
        {
            // A promotion or rename of one of these paths waits, as they wait for each other.
            PathLocks::Hold hold(std::move(paths));
            success = database->setPrimaryPaths(pairs);
        }
        // Counted from the call on the main thread, so it includes waiting for a worker, for the
        // paths and for the database.
        const double elapsed = platform::monotonicSeconds() - start;
        platform::MainExecutor::shared().post([weakModel, success, name, plan, elapsed, completion] {
            if (auto model = weakModel.lock())
                model->markFolderPrimary(success, name, plan, elapsed, completion);
        });
    });
}

void GeminorModel::markFolderPrimary(bool success, const std::string& name, const PrimaryPlan& plan, double elapsed,
                                     std::function<void()> completion)
{
    assertMainThread();
    isPromoting.set(false);
    // The completion isn't called on failure, so a cleanup chained by cleanOriginals never runs
    // against primaries that weren't stored.
    if (!success) {
        lastErrorMessage.set("Couldn't mark the files in \u201C" + name +
                             "\u201D as primary: the database update failed, or the sets changed since you chose the "
                             "folder. Nothing was changed. See the Activity log for details.");
        workBlockingResetEnded();
        return;
    }

    std::unordered_map<std::string, std::string> newPrimaries;
    for (const auto& change : plan.changes)
        newPrimaries.emplace(change.assetID, change.path);  // a set's first change wins
    // Keyed by position in duplicateGroups_, so the list mustn't change between this loop and
    // replaceGroups.
    std::map<std::size_t, std::optional<DuplicateGroup>> edits;
    const auto& groups = duplicateGroups_.value();
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto found = newPrimaries.find(groups[i].id);
        if (found == newPrimaries.end())
            continue;
        const auto& primary = found->second;
        std::vector<DuplicatePath> copies;
        copies.reserve(groups[i].paths.size());
        for (const auto& copy : groups[i].paths) {
            DuplicatePath rebuilt = copy;
            // Every copy of an edited set gets a new id, not only those whose mark changes. When
            // the primary moves from A to B in a set of A, B and C, all three ids are new and the
            // marks read false, true, false.
            rebuilt.id = CopyID::make();
            rebuilt.isPrimary = copy.path == primary;
            copies.push_back(std::move(rebuilt));
        }
        edits.emplace(i, makeDuplicateGroup(groups[i].id, platform::lastPathComponent(primary), primary,
                                            std::move(copies)));
    }
    if (!edits.empty())
        replaceGroups(std::move(edits));
    // The counts and the filter follow replaceGroups because they have to see the new sets.
    fileExtensionCounts.set(extensionCounts(duplicateGroups_.value()));
    applyFilter();

    // Counts the plan's changes, which can exceed the sets edited when a set has two changes or is
    // no longer listed.
    const auto count = std::to_string(plan.changes.size());
    LogManager::shared().logActivity(UIActivityType::primaryPromoted, plan.folder,
                                     {{"count", count}, {"reason", "mark-folder-primary"}});
    LogManager::info("Marked " + count + " file(s) in " + plan.folder + " as primary \u2014 DB " +
                     secondsText(elapsed) + " s");

    // A reset requested meanwhile empties the sets: nothing should be
    // cleaned against primaries it is about to forget.
    if (!resetCompletions.empty()) {
        workBlockingResetEnded();
        return;
    }
    // A completion takes the place of the toast.
    if (completion)
        completion();
    else
        showToast(count + " file(s) in " + name + " are now primary");
}

void GeminorModel::originalsCleanupPlan(const std::string& folder, std::function<void(OriginalsCleanupPlan)> done)
{
    assertMainThread();
    currentGroupsSnapshot();
    auto input = makeFolderActionInput(folder);
    prepareOffMainThread<OriginalsCleanupPlan>(
        *this,
        [folder, input = std::move(input)] {
            // Uses the mode in force when the plan was requested; cleanOriginals is given the mode
            // of the run separately.
            return makeOriginalsCleanupPlan(folder, *input.groups, input.sourcePaths, input.mode, input.preferences);
        },
        std::move(done));
}

void GeminorModel::cleanOriginals(OriginalsCleanupPlan plan, AppSettings::CleanupMode mode)
{
    assertMainThread();
    // A promotion in progress is refused too, because this action begins with one of its own.
    if (isCleaningUp.value() || isPromoting.value()) {
        lastErrorMessage.set(std::string(cleanupRunningText));
        return;
    }
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The primaries have to be stored first, as the cleanup relies on them. The summary made with
    // the plan is passed on, so performCleanup doesn't compute another.
    prepareFolderAction(std::move(plan.primaryPlan), [weakModel, mode, summary = std::move(plan.summary)] {
        if (auto model = weakModel.lock())
            model->performCleanup(mode, std::nullopt, summary, false);
    });
}

}  // namespace geminor
