// The model's folder actions over a real database and real files: the
// summaries it plans, a folder's copies made primary, and the originals
// cleanup through the real engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <vector>

#include "GeminorModelTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using geminor::testing::LogCapture;
using Mode = AppSettings::CleanupMode;
namespace fs = std::filesystem;

// Builds four duplicate sets whose primaries all sit in Backup and drives the real model over
// them. A test calls makeModel first, gets a plan through plan(), starts the action with it, and
// uses settleRun to let the action end before checking what it left. Each cleanup job's summary is
// recorded in jobs and, unless runJobs is set, emptied before the run, so a test can see what
// would be cleaned while the files stay.
class FolderActionFlow : public ModelFixture {
protected:
    void SetUp() override
    {
        // The activity log is shared by the whole process, and tests here expect exactly one
        // promotion entry or none, so entries of earlier tests have to go.
        LogManager::shared().clearActivity();
        root = (store.folder.path() / "Source").string();
        photos = root + "/Photos";
        // Set d has no copy in Photos, so it must stay untouched when Photos becomes primary. Set
        // b has two copies besides its primary, so it counts twice in a cleanup.
        const std::vector<std::pair<std::vector<const char*>, char>> sets = {
            {{"Photos/a.jpg", "Backup/a.jpg"}, 'a'},
            {{"Photos/b.jpg", "Backup/b.jpg", "Other/b.jpg"}, 'b'},
            {{"Photos/c.png", "Backup/c.png"}, 'c'},
            {{"Backup/d.txt", "Other/d.txt"}, 'd'},
        };
        std::size_t size = 200;
        for (const auto& [paths, fill] : sets) {
            for (const char* relative : paths)
                geminor::testing::writeFile(root + "/" + relative, std::string(size, fill));
            size += 10;
        }
        cache = std::make_shared<ScanCache>();
        scanFolder(root, *store.database, *cache);
        store.letTheScanNoticePass();
        // Every set keeps its copy in Backup, so none in Photos is primary.
        std::vector<std::pair<std::string, std::string>> primaries;
        for (const char* name : {"a.jpg", "b.jpg", "c.png", "d.txt"}) {
            const auto path = root + "/Backup/" + name;
            // Primaries are stored by asset id, looked up here through the Backup path, so each
            // name in this list needs a scanned copy in Backup.
            primaries.emplace_back(*store.database->assetIDForPath(path), path);
        }
        ASSERT_TRUE(store.database->setPrimaryPaths(primaries));
        store.letTheScanNoticePass();
    }

    void TearDown() override
    {
        // There is no model when SetUp failed or the test ended before making one. Otherwise it
        // goes before the base class tears down, because it works on the fixture's database.
        if (model) {
            settleRun();
            model.reset();
        }
        ModelFixture::TearDown();
    }

    // Returns once the model has published all four sets and no refresh is running or deferred, so
    // a test can compare the published sets before and after an action without a start-up refresh
    // in between.
    void makeModel(Mode mode)
    {
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 10;
        preferences.cleanupMode = mode;
        model = GeminorModel::create(*store.database, cache, preferences);
        model->setSourceFolders({SourceFolder{"source", root, std::nullopt, true}});
        // The summary is copied first and only then replaced by an empty one, so jobs holds the
        // full plan even when the run itself gets nothing to do.
        model->prepareCleanupJob = [this](CleanupJob& job) {
            jobs.push_back(job.summary);
            if (!runJobs)
                job.summary = CleanupSummary{};
        };
        model->refreshDuplicates();
        platform::MainExecutor::shared().pumpUntil(
            [&] {
                return !model->isRefreshingDuplicates && !model->isFiltering.value() &&
                       model->duplicateGroups().value().size() == 4;
            },
            geminor::testing::kPatience);
        ASSERT_EQ(model->duplicateGroups().value().size(), 4u);
        // A refresh the model's start-up deferred would rebuild every set
        // under the test: let it end first.
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isRefreshingDuplicates && !model->refreshDeferred && !model->isFiltering.value(); },
            geminor::testing::kPatience));
    }

    // Waits for both flags, since cleaning originals goes through a primary change and a cleanup.
    // The flags alone aren't enough: cleanup runs, report saves and background tasks are waited
    // for next, then the callbacks they queued are run, and the filter is settled last.
    void settleRun()
    {
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isCleaningUp.value() && !model->isPromoting.value(); }, geminor::testing::kPatience));
        GeminorModel::waitUntilCleanupRunsEnded();
        GeminorModel::waitUntilReportSavesEnded();
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
        settleFilter(*model);
    }

    // A primary change's database writes, kept or undone, bring the
    // database's change notice and with it a full refresh: lets both end, so
    // that none lands among the checks.
    void letTheChangeNoticePass()
    {
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !store.notice.isPending() && !model->isRefreshingDuplicates && !model->isFiltering.value(); },
            geminor::testing::kPatience));
    }

    // Runs an asynchronous plan to its end, checking the preparation flag.
    template <class Plan, class Start>
    Plan plan(Start start)
    {
        std::optional<Plan> result;
        start([&](Plan value) { result = std::move(value); });
        // Checked before the executor is pumped: the flag has to be up when the call returns, and
        // down again once the plan has arrived.
        EXPECT_TRUE(model->isPreparingFolderAction.value());
        EXPECT_TRUE(model->isActionRunning());
        EXPECT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return result.has_value(); }, geminor::testing::kPatience));
        EXPECT_FALSE(model->isPreparingFolderAction.value());
        // After a timeout an empty plan is returned, so the caller's checks fail one by one
        // instead of reading an optional without a value.
        return result ? *result : Plan{};
    }

    const DuplicateGroup& group(const std::string& name) const
    {
        return groupIn(model->duplicateGroups().value(), name);
    }

    static const DuplicateGroup& groupIn(const std::vector<DuplicateGroup>& groups, const std::string& name)
    {
        // A set is found by its asset name or by the file name of its primary. A set without a
        // primary gives an empty file name, which equals no name asked for here.
        for (const auto& candidate : groups)
            if (candidate.assetName == name || fs::path(candidate.primaryPath.value_or("")).filename() == name)
                return candidate;
        throw std::runtime_error("no set named " + name);
    }

    // The items' paths in byte order: the sets come in the database's order.
    static std::vector<std::string> pathsOf(const CleanupSummary& summary)
    {
        std::vector<std::string> paths;
        for (const auto& item : summary.filesToProcess)
            paths.push_back(item.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::string root;
    std::string photos;
    std::shared_ptr<ScanCache> cache;
    std::shared_ptr<GeminorModel> model;
    std::vector<CleanupSummary> jobs;
    // While false, jobs run empty and the tree on disk stays as SetUp wrote it, so one test can
    // start several runs over the same files.
    bool runJobs = false;
};

// Plans the whole list and one folder, then lets two runs plan for themselves. The emptied jobs
// remove nothing, which is why the second run can still equal the plan made at the start.
TEST_F(FolderActionFlow, SummariesArePlannedFromThePublishedSets)
{
    makeModel(Mode::symlink);
    const auto whole = plan<CleanupSummary>([&](auto done) { model->cleanupSummary(std::nullopt, done); });
    EXPECT_EQ(pathsOf(whole), (std::vector<std::string>{root + "/Other/b.jpg", root + "/Other/d.txt",
                                                         root + "/Photos/a.jpg", root + "/Photos/b.jpg",
                                                         root + "/Photos/c.png"}));
    // 200 for a, 210 twice for b, 220 for c and 230 for d make 1070 bytes, which the confirmation
    // text below shows as 1 KB.
    EXPECT_EQ(whole.totalBytes, 200u + 2 * 210 + 220 + 230);
    // Backup holds nothing but primaries: none may be cleaned, and all four are reported through
    // primariesInFolder instead.
    const auto folder = plan<CleanupSummary>([&](auto done) { model->cleanupSummary(root + "/Backup", done); });
    EXPECT_TRUE(folder.filesToProcess.empty());
    EXPECT_EQ(folder.primariesInFolder, 4);
    // The fixed preferences decide the mode, not the stored ones.
    EXPECT_EQ(model->makeFolderActionInput(std::nullopt).mode, Mode::symlink);
    EXPECT_EQ(model->cleanupConfirmationText(whole),
              "Replace with Symlinks: 5 duplicate file(s) (1 KB). Primary copies will be kept. The duplicate files "
              "will be moved to Trash or a Geminor-Trash folder.");

    // Without a summary the run plans its own, of a folder or of the list.
    model->performCleanup(Mode::trash, photos, std::nullopt, false);
    // The message is dereferenced only if the check fails, and then there is one.
    EXPECT_FALSE(model->lastErrorMessage.value()) << *model->lastErrorMessage.value();
    settleRun();
    model->performCleanup(Mode::trash, std::nullopt, std::nullopt, false);
    settleRun();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(pathsOf(jobs[0]),
              (std::vector<std::string>{root + "/Photos/a.jpg", root + "/Photos/b.jpg", root + "/Photos/c.png"}));
    EXPECT_EQ(jobs[0].primariesInFolder, 0);
    EXPECT_EQ(jobs[1], whole);
}

// Follows a primary change through two stages: the sets edited in memory when the toast appears,
// then the same sets reloaded from the database.
TEST_F(FolderActionFlow, MarkingAFolderPrimaryStoresAndRebuildsItsSets)
{
    makeModel(Mode::trash);
    // Taken together: a refresh while the plan is made changes both.
    const auto before = model->duplicateGroups().value();
    const auto version = model->groupsVersion;
    const auto primaryPlan = plan<PrimaryPlan>([&](auto done) { model->primaryPlan(photos, done); });
    ASSERT_EQ(primaryPlan.changes.size(), 3u);
    EXPECT_EQ(primaryPlan.alreadyPrimary, 0);

    LogCapture log;
    // The sets as the change left them, in the turn that shows its toast,
    // before the database's change notice brings a full refresh.
    std::optional<std::vector<DuplicateGroup>> edited;
    std::int64_t editedVersion = 0;
    const auto token = model->toastMessage.subscribe([&](const auto& toast) {
        if (toast && !edited) {
            edited = model->duplicateGroups().value();
            editedVersion = model->groupsVersion;
        }
    });
    model->prepareFolderAction(primaryPlan);
    EXPECT_TRUE(model->isPromoting.value());
    settleRun();
    model->toastMessage.unsubscribe(token);
    EXPECT_FALSE(model->isPromoting.value());
    EXPECT_FALSE(model->lastErrorMessage.value());
    EXPECT_EQ(model->toastMessage.value(), std::optional<std::string>("3 file(s) in Photos are now primary"));
    ASSERT_TRUE(edited);
    // Three sets change but the version rises by one: they are published together as a single
    // edit.
    EXPECT_EQ(editedVersion, version + 1);

    // Run once on the edited sets and once on the reloaded ones. With inPlace the copies must keep
    // their positions and the untouched set its first copy's id; a reload may reorder copies and
    // gives them new ids, so neither is asked then.
    const auto checkChanged = [&](const std::vector<DuplicateGroup>& groups, bool inPlace) {
        for (const auto& [name, extension] : {std::pair{"a.jpg", "jpg"}, {"b.jpg", "jpg"}, {"c.png", "png"}}) {
            SCOPED_TRACE(name);
            const auto& changed = groupIn(groups, name);
            const auto primary = photos + "/" + name;
            EXPECT_EQ(changed.primaryPath, primary);
            EXPECT_EQ(changed.assetName, name);
            EXPECT_EQ(changed.fileExtension, extension);
            EXPECT_EQ(store.database->primaryPathForAsset(changed.id), primary);
            const auto old =
                std::find_if(before.begin(), before.end(), [&](const auto& g) { return g.id == changed.id; });
            ASSERT_NE(old, before.end());
            ASSERT_EQ(changed.paths.size(), old->paths.size());
            for (std::size_t i = 0; i < changed.paths.size(); ++i) {
                if (inPlace) {
                    EXPECT_EQ(changed.paths[i].path, old->paths[i].path);
                }
                EXPECT_EQ(changed.paths[i].isPrimary, changed.paths[i].path == primary);
                // Each changed copy is compared with all old ones, not just the one at its index,
                // since the order may differ. Every copy of a changed set gets a fresh id, even
                // Other/b.jpg, whose primary flag stays false.
                for (const auto& oldCopy : old->paths)
                    EXPECT_FALSE(changed.paths[i].id == oldCopy.id);
            }
        }
        // The set without a copy in the folder is the same value as before.
        const auto& untouched = groupIn(groups, "d.txt");
        EXPECT_EQ(untouched.primaryPath, root + "/Backup/d.txt");
        const auto oldD =
            std::find_if(before.begin(), before.end(), [&](const auto& g) { return g.id == untouched.id; });
        ASSERT_NE(oldD, before.end());
        if (inPlace) {
            EXPECT_TRUE(untouched.paths[0].id == oldD->paths[0].id);
        }
    };
    {
        SCOPED_TRACE("edited in place");
        checkChanged(*edited, true);
    }
    // The full refresh reloads every set (new copy ids, the database's copy
    // order) and finds the same primaries.
    letTheChangeNoticePass();
    {
        SCOPED_TRACE("after the refresh");
        checkChanged(model->duplicateGroups().value(), false);
    }

    const auto activities = activitiesOf(UIActivityType::primaryPromoted);
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].filePath, photos);
    EXPECT_EQ(activities[0].details,
              (std::map<std::string, std::string>{{"count", "3"}, {"reason", "mark-folder-primary"}}));
    const auto lines = log.linesContaining("INFO", "Marked ");
    ASSERT_EQ(lines.size(), 1u);
    // The time varies from run to run, so the line is matched by pattern: whole seconds, a point
    // and exactly three decimals, as in 0.012.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Marked 3 file\\(s\\) in " + photos +
                                                      " as primary \u2014 DB [0-9]+\\.[0-9]{3} s")))
        << lines[0];

    // Made again, the plan finds every copy primary already and runs the
    // completion at once, without writing or a toast.
    const auto again = plan<PrimaryPlan>([&](auto done) { model->primaryPlan(photos, done); });
    EXPECT_TRUE(again.changes.empty());
    EXPECT_EQ(again.alreadyPrimary, 3);
    // Clears the first change's toast, so that the last check can only see one set by the repeat.
    model->toastMessage.set(std::nullopt);
    bool completed = false;
    model->prepareFolderAction(again, [&] { completed = true; });
    // Checked without pumping: the completion has to run inside the call.
    EXPECT_TRUE(completed);
    EXPECT_FALSE(model->isPromoting.value());
    EXPECT_FALSE(model->toastMessage.value());
}

TEST_F(FolderActionFlow, AFailedChangeChangesNothingAndRunsNoCompletion)
{
    makeModel(Mode::trash);
    const auto before = model->duplicateGroups().value();
    // The second pair names a path that left its set: the write is refused whole.
    const PrimaryPlan broken{photos, {{group("a.jpg").id, photos + "/a.jpg"}, {group("b.jpg").id, photos + "/c.png"}}, 0, 0};
    bool completed = false;
    // The failure edits no set: looked at in the turn that reports it, since
    // the undone writes still bring the database's change notice and a refresh.
    std::optional<bool> sameCopiesAtTheFailure;
    const auto token = model->lastErrorMessage.subscribe([&](const auto& message) {
        // Equality alone wouldn't show a rebuild: the later comparison with the old sets still
        // holds after the refresh, which gives copies new ids. The id of the first copy is
        // therefore compared as well.
        if (message && !sameCopiesAtTheFailure)
            sameCopiesAtTheFailure = model->duplicateGroups().value()[0].paths[0].id == before[0].paths[0].id &&
                                     model->duplicateGroups().value() == before;
    });
    model->prepareFolderAction(broken, [&] { completed = true; });
    settleRun();
    model->lastErrorMessage.unsubscribe(token);
    // An optional, so that a failure never reported (no value) can be told from sets that had
    // changed (false).
    EXPECT_EQ(sameCopiesAtTheFailure, std::optional<bool>(true));
    letTheChangeNoticePass();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(model->isPromoting.value());
    EXPECT_EQ(model->lastErrorMessage.value(),
              std::optional<std::string>(
                  "Couldn't mark the files in \u201CPhotos\u201D as primary: the database update failed, or the sets "
                  "changed since you chose the folder. Nothing was changed. See the Activity log for details."));
    EXPECT_EQ(model->duplicateGroups().value(), before);
    EXPECT_EQ(store.database->primaryPathForAsset(group("a.jpg").id), root + "/Backup/a.jpg");
    EXPECT_FALSE(model->toastMessage.value());
    EXPECT_TRUE(activitiesOf(UIActivityType::primaryPromoted).empty());
    EXPECT_TRUE(jobs.empty());
}

TEST_F(FolderActionFlow, OriginalsAreKeptAndEveryOtherCopyCleanedAgainstThem)
{
    makeModel(Mode::trash);
    // The only test here whose jobs keep their items, so the engine really takes the copies from
    // their places.
    runJobs = true;
    const auto originals = plan<OriginalsCleanupPlan>([&](auto done) { model->originalsCleanupPlan(photos, done); });
    EXPECT_EQ(originals.primaryPlan.changes.size(), 3u);
    // Keeping Photos turns the present Backup primaries into duplicates. Each item names the
    // Photos copy as the one to keep, although the database still has the Backup copy as primary
    // when the plan is made. d.txt is absent because it has no copy in Photos.
    const std::vector<CleanupItem> items = {
        {root + "/Backup/a.jpg", group("a.jpg").id, photos + "/a.jpg", 200},
        {root + "/Backup/b.jpg", group("b.jpg").id, photos + "/b.jpg", 210},
        {root + "/Backup/c.png", group("c.png").id, photos + "/c.png", 220},
        {root + "/Other/b.jpg", group("b.jpg").id, photos + "/b.jpg", 210},
    };
    auto planned = originals.summary.filesToProcess;
    std::sort(planned.begin(), planned.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(planned, items);

    model->cleanOriginals(originals, Mode::trash);
    EXPECT_TRUE(model->isPromoting.value());
    settleRun();
    ASSERT_EQ(jobs.size(), 1u);
    // The run takes the summary as planned and doesn't plan anew after the primaries have changed.
    EXPECT_EQ(jobs[0], originals.summary);
    const auto& report = model->lastCleanupReport.value();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->succeededCount(), 4);
    for (const auto& item : items)
        EXPECT_FALSE(fs::exists(item.path)) << item.path;
    for (const char* name : {"a.jpg", "b.jpg", "c.png"})
        EXPECT_TRUE(fs::exists(photos + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(root + "/Backup/d.txt"));
    // The primary change handed over to the cleanup instead of showing its toast.
    EXPECT_NE(model->toastMessage.value(), std::optional<std::string>("3 file(s) in Photos are now primary"));
}

TEST_F(FolderActionFlow, OriginalsAreRefusedWhileACleanupOrPrimaryChangeRuns)
{
    makeModel(Mode::trash);
    const auto originals = plan<OriginalsCleanupPlan>([&](auto done) { model->originalsCleanupPlan(photos, done); });
    struct Case {
        const char* name;
        std::function<void()> begin;
    };
    const std::vector<Case> cases = {
        {"a primary change", [&] { model->prepareFolderAction(originals.primaryPlan); }},
        {"a cleanup", [&] { model->cleanGroup(group("d.txt")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jobs.clear();
        c.begin();
        ASSERT_TRUE(model->isActionRunning());
        // Counted after the first action began, since a cleanup may have prepared its own job by
        // now. What matters is that the refused call adds none, even once everything has settled.
        const auto startedJobs = jobs.size();
        // Cleared so the message checked next can only come from the refused call.
        model->lastErrorMessage.set(std::nullopt);
        model->cleanOriginals(originals, Mode::trash);
        EXPECT_EQ(model->lastErrorMessage.value(),
                  std::optional<std::string>("A cleanup is already running. Wait for it to finish, then try again."));
        settleRun();
        EXPECT_EQ(jobs.size(), startedJobs);
    }
}

TEST_F(FolderActionFlow, OriginalsWithoutPrimaryChangesStartTheCleanupAtOnce)
{
    makeModel(Mode::trash);
    const auto originals = plan<OriginalsCleanupPlan>([&](auto done) { model->originalsCleanupPlan(root + "/Backup", done); });
    EXPECT_TRUE(originals.primaryPlan.changes.empty());
    EXPECT_EQ(originals.primaryPlan.alreadyPrimary, 4);
    model->cleanOriginals(originals, Mode::symlink);
    // Nothing is pumped in between: with no primary to change, the cleanup has begun and its job
    // is prepared before the call returns. The run is left going here, and TearDown settles it.
    EXPECT_TRUE(model->isCleaningUp.value());
    EXPECT_FALSE(model->isPromoting.value());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], originals.summary);
    EXPECT_EQ(jobs[0].filesToProcess.size(), 5u);
}

}  // namespace
}  // namespace geminor::test
