// The model's cleanup requests, the start of a run and its finish: refusals,
// the items a request hands to the engine, progress state, toasts and the
// result sheet, in-place edits against a rebuild, and the report's save.
// Real files, a real scan into a real database, the real engine.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "GeminorModelTestSupport.h"
#include "foundation/BookmarkManager.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using geminor::testing::LogCapture;
namespace fs = std::filesystem;

// Runs cleanup requests against a model built over five small files, scanned into two duplicate
// sets, and checks what the model publishes before, during and after a run. A test first builds
// its model with makeModel, which installs a hook that stores the summary of a job handed to the
// engine, so a request can be judged right after the call. Results of a run are read after
// settleRun has pumped the main executor and waited for background work. Some tests skip the
// engine: they set the running state by hand and pass a made-up report to finishCleanup. TearDown
// settles whatever is still going before the model is released.
class CleanupRequests : public ModelFixture {
protected:
    void SetUp() override
    {
        root = (store.folder.path() / "Source").string();
        // Equal content is what makes these files one set. The sizes matter later: three files of
        // 200 bytes and two of 300 leave two spare copies of 200 and one of 300, the 700 bytes
        // expected when all sets are planned.
        for (const char* relative : {"a/photo.jpg", "b/photo.jpg", "c/photo.jpg"})
            geminor::testing::writeFile(root + "/" + relative, std::string(200, 'p'));
        for (const char* relative : {"a/notes.md", "b/notes.md"})
            geminor::testing::writeFile(root + "/" + relative, std::string(300, 'n'));
        cache = std::make_shared<ScanCache>();
        // The scan fills the database and the cache before a model exists, so makeModel only has
        // to load the sets and never scans itself.
        scanFolder(root, *store.database, *cache);
        store.letTheScanNoticePass();
    }

    void TearDown() override
    {
        // The pointer is null when a test stopped before makeModel had created the model.
        // Otherwise the run is settled first, so that no run or report save is still going when
        // the model and then the base fixture's state are taken down.
        if (model) {
            settleRun();
            model.reset();
        }
        ModelFixture::TearDown();
    }

    // A model over the scanned sets; fixed preferences unless `stored`, in
    // which case the preferences are written to the temporary config folder.
    void makeModel(AppSettings::CleanupMode mode, bool stored = false)
    {
        AppSettings::Preferences preferences;
        // Low enough that the files of 200 and 300 bytes stay in the list.
        preferences.minimumFileSize = 10;
        preferences.cleanupMode = mode;
        preferences.recoverSpaceImmediately = false;
        if (stored) {
            AppSettings settings;
            settings.preferences = preferences;
            // Has to be written before create below: with no preferences passed in, the model
            // reads what is stored.
            platform::UserDefaults::standard().set(AppSettings::userDefaultsKey, settings.encode());
            // The source folder stored as the window stores it, so that the
            // model's own start-up keeps the folder's records.
            const auto bookmark = BookmarkManager().createBookmark(root);
            ASSERT_TRUE(bookmark.has_value());
            auto folders = nlohmann::json::array();
            folders.push_back({{"bookmark", platform::UserDefaults::encodeData(*bookmark)}, {"path", root}});
            platform::UserDefaults::standard().set(GeminorModel::sourceFoldersKey, folders);
            model = GeminorModel::create(*store.database, cache, std::nullopt);
        } else {
            model = GeminorModel::create(*store.database, cache, preferences);
        }
        model->setSourceFolders({SourceFolder{"source", root, std::nullopt, true}});
        // Called while the request itself is being handled, before the main executor is pumped
        // again, so a test can read jobs on the next line. A request that is refused or finds
        // nothing to clean adds no entry.
        model->prepareCleanupJob = [this](CleanupJob& job) { jobs.push_back(job.summary); };
        model->refreshDuplicates();
        // A model on stored preferences may defer that refresh behind its own
        // start-up work: wait for the sets, not for the first quiet moment.
        platform::MainExecutor::shared().pumpUntil(
            [&] {
                // All three parts are needed: the refresh has ended, the filter over its result
                // has ended, and both sets are published. The first two alone could hold before a
                // deferred refresh has even begun.
                return !model->isRefreshingDuplicates && !model->isFiltering.value() &&
                       model->duplicateGroups().value().size() == 2;
            },
            geminor::testing::kPatience);
        // Catches a wait that ran out of time, since the result of the pump above is not looked
        // at. A fatal failure here leaves makeModel only; the calling test carries on.
        ASSERT_EQ(model->duplicateGroups().value().size(), 2u);
    }

    // Pumps until the run has finished and its report's save has ended.
    void settleRun()
    {
        // The order follows the work: the run ends in the model, then its background part, then
        // the save of its report. The save's count is awaited by pumping, because a blocking wait
        // alone would not run what is queued for the main executor. The filter comes last, as the
        // finish may have changed the sets.
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isCleaningUp.value(); }, geminor::testing::kPatience));
        GeminorModel::waitUntilCleanupRunsEnded();
        GeminorModel::waitUntilReportSavesEnded();
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return model->cleanupReportsSaving == 0; }, geminor::testing::kPatience));
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
        settleFilter(*model);
    }

    // Finds the set by the file name of any of its paths and returns a reference into the model's
    // own list, not a copy. Take what is needed from it before the sets are replaced. Throws when
    // no set holds the name, for example notes.md after its one spare copy was cleaned.
    const DuplicateGroup& group(const std::string& name) const
    {
        for (const auto& candidate : model->duplicateGroups().value())
            for (const auto& copy : candidate.paths)
                if (fs::path(copy.path).filename() == name)
                    return candidate;
        throw std::runtime_error("no set holds " + name);
    }
    // A copy of the set that is not its primary.
    std::string copyOf(const std::string& name) const
    {
        // Gives the first path not marked as primary, as a string that stays valid when the list
        // changes. The result is empty if the set holds nothing but its primary; an unknown name
        // throws in group.
        for (const auto& copy : group(name).paths)
            if (!copy.isPrimary)
                return copy.path;
        return {};
    }
    // Keeps the order of the summary, so a test that does not care about order has to sort the
    // result.
    static std::vector<std::string> pathsOf(const CleanupSummary& summary)
    {
        std::vector<std::string> paths;
        for (const auto& item : summary.filesToProcess)
            paths.push_back(item.path);
        return paths;
    }

    std::string root;
    std::shared_ptr<ScanCache> cache;
    std::shared_ptr<GeminorModel> model;
    // Grows with each job for as long as the fixture lives. A test that starts several runs and
    // counts jobs per run has to clear it in between.
    std::vector<CleanupSummary> jobs;
};

constexpr const char* runningText = "A cleanup is already running. Wait for it to finish, then try again.";

// One run is started and then left unfinished: nothing in the loop pumps the main executor, so the
// model stays in its running state while the other requests are tried. Total and job count must
// stay as the first run set them.
TEST_F(CleanupRequests, EveryRequestIsRefusedWhileARunGoes)
{
    makeModel(AppSettings::CleanupMode::trash);
    model->cleanGroup(group("photo.jpg"));
    ASSERT_TRUE(model->isCleaningUp.value());
    ASSERT_EQ(jobs.size(), 1u);
    const auto total = model->cleanupTotal.value();

    struct Case {
        const char* name;
        std::function<void()> request;
        bool refused;
    };
    bool completionCalled = false;
    const std::vector<Case> cases = {
        {"cleanPath", [&] { model->cleanPath(copyOf("notes.md"), *group("notes.md").primaryPath); }, true},
        {"cleanGroup", [&] { model->cleanGroup(group("notes.md")); }, true},
        {"performCleanup with a completion",
         [&] {
             // The summary is empty, yet the refusal is still expected: a running cleanup is
             // reported whatever the request holds.
             model->performCleanup(AppSettings::CleanupMode::trash, std::nullopt, CleanupSummary{}, false,
                                   [&](CleanupReport&, bool, const CleanupServices&) { completionCalled = true; });
         },
         true},
        {"startCleanup of nothing", [&] { model->startCleanup({}); }, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Without this reset the message of one row would satisfy the next, and the last row,
        // which expects no message, would fail on an old one.
        model->lastErrorMessage.set(std::nullopt);
        row.request();
        if (row.refused)
            EXPECT_EQ(model->lastErrorMessage.value(), std::optional<std::string>(runningText));
        else
            EXPECT_EQ(model->lastErrorMessage.value(), std::nullopt);
        EXPECT_TRUE(model->isCleaningUp.value());
        EXPECT_EQ(model->cleanupTotal.value(), total);
        EXPECT_EQ(jobs.size(), 1u);
    }
    settleRun();
    // Looked at after the run has settled, so a completion called late, at the end of the first
    // run, would be noticed too.
    EXPECT_FALSE(completionCalled);
    // The first run was not disturbed: both copies left.
    ASSERT_TRUE(model->lastCleanupReport.value());
    EXPECT_EQ(model->lastCleanupReport.value()->succeededCount(), 2);
}

// The primary passed in is a real one, so the unlisted path is the sole reason to refuse. The
// message quotes the file name without its folder, and the accented letters must come through
// unchanged.
TEST_F(CleanupRequests, CleanPathNamesAFileThatLeftTheList)
{
    makeModel(AppSettings::CleanupMode::trash);
    model->cleanPath(root + "/gone/old \u00E9t\u00E9.jpg", *group("photo.jpg").primaryPath);
    EXPECT_EQ(model->lastErrorMessage.value(),
              std::optional<std::string>("\u201Cold \u00E9t\u00E9.jpg\u201D is no longer in the duplicate list. "
                                         "Nothing was cleaned."));
    EXPECT_FALSE(model->isCleaningUp.value());
    EXPECT_EQ(model->cleanupProgress.value(), "");
    EXPECT_TRUE(jobs.empty());
}

// The path is listed twice, first in a set of size 7 and then in the scanned one of size 200. The
// item must take its set id and size from the earlier set, but its primary from the caller:
// "/chosen/primary.jpg", not that set's own "/elsewhere.jpg".
TEST_F(CleanupRequests, CleanPathTakesTheFirstSetThatListsThePath)
{
    makeModel(AppSettings::CleanupMode::trash);
    auto groups = model->duplicateGroups().value();
    const auto path = copyOf("photo.jpg");
    // A second, earlier set listing the same path, as a stale list might.
    auto stale = groupOf("stale-set", "photo.jpg", 7, {root + "/elsewhere.jpg", path});
    groups.insert(groups.begin(), stale);
    model->setDuplicateGroups(groups);
    model->cleanPath(path, "/chosen/primary.jpg");
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].filesToProcess.size(), 1u);
    const auto& item = jobs[0].filesToProcess[0];
    EXPECT_EQ(item, (CleanupItem{path, "stale-set", "/chosen/primary.jpg", 7}));
    EXPECT_EQ(jobs[0].totalBytes, 7u);
}

// Of six paths, numbers 0 (primary), 2 (clone), 3 (inside a protected container) and 4 (locked)
// must be left out, which leaves plain1 and plain2 in list order. At 10 bytes a copy the total is
// 20. The paths need not exist, because the items are read from the job, not from the outcome on
// disk.
TEST_F(CleanupRequests, CleanGroupTakesOnlyPlainCopies)
{
    makeModel(AppSettings::CleanupMode::trash);
    using Protection = DuplicatePath::ProtectionReason;
    auto set = groupOf("set", "x.jpg", 10,
                       {"/p/primary.jpg", "/p/plain1.jpg", "/p/clone.jpg", "/p/in.photoslibrary/x.jpg",
                        "/p/locked.jpg", "/p/plain2.jpg"});
    set.paths[2].isClone = true;
    set.paths[3].protection = Protection::protectedContainer("photoslibrary");
    set.paths[4].protection = Protection::locked();

    struct Case {
        const char* name;
        DuplicateGroup group;
        std::vector<std::string> expected;  // empty: no run
    };
    auto withoutPrimary = set;
    withoutPrimary.primaryPath = std::nullopt;
    auto nothingCleanable = set;
    // The mixed set without paths 1 and 5, the two that could be cleaned.
    nothingCleanable.paths = {set.paths[0], set.paths[2], set.paths[3], set.paths[4]};
    const std::vector<Case> cases = {
        {"mixed set", set, {"/p/plain1.jpg", "/p/plain2.jpg"}},
        {"no primary", withoutPrimary, {}},
        {"only primary, clone and protected copies", nothingCleanable, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The mixed row leaves a job behind, which would break the check for no jobs in the rows
        // after it.
        jobs.clear();
        model->cleanGroup(row.group);
        EXPECT_EQ(model->lastErrorMessage.value(), std::nullopt);
        // A set with nothing to clean is passed over quietly: no run, no job and no error text.
        if (row.expected.empty()) {
            EXPECT_FALSE(model->isCleaningUp.value());
            EXPECT_TRUE(jobs.empty());
            continue;
        }
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(pathsOf(jobs[0]), row.expected);
        for (const auto& item : jobs[0].filesToProcess) {
            EXPECT_EQ(item.assetID, "set");
            EXPECT_EQ(item.primaryPath, "/p/primary.jpg");
        }
        EXPECT_EQ(jobs[0].totalBytes, 20u);
        // The next row needs an idle model; while this run was going its request would be refused
        // with an error.
        settleRun();
    }
}

// The state at the start is read before anything is pumped, so the processed count is still 0. Two
// is the number of photo.jpg copies besides the primary.
TEST_F(CleanupRequests, StartSetsProgressAndClearsAStopLeftFromBefore)
{
    makeModel(AppSettings::CleanupMode::trash);
    // Stands for a stop requested in an earlier run. If the start did not clear it, it would apply
    // to the new run, and the two file results expected at the end could be missing.
    model->cleanupCancelled = true;
    model->cleanGroup(group("photo.jpg"));
    EXPECT_TRUE(model->isCleaningUp.value());
    EXPECT_EQ(model->cleanupTotal.value(), 2);
    EXPECT_EQ(model->cleanupProcessed.value(), 0);
    EXPECT_EQ(model->cleanupProgress.value(), "Cleaning 0 / 2");
    EXPECT_FALSE(model->cleanupCancelled.load());
    settleRun();
    // The finish resets the progress; the run did both files.
    EXPECT_FALSE(model->isCleaningUp.value());
    EXPECT_EQ(model->cleanupTotal.value(), 0);
    EXPECT_EQ(model->cleanupProcessed.value(), 0);
    EXPECT_EQ(model->cleanupProgress.value(), "");
    ASSERT_TRUE(model->lastCleanupReport.value());
    EXPECT_EQ(model->lastCleanupReport.value()->fileResults.size(), 2u);
}

// No real verification runs here: a flag and the published state are set by hand, and the start of
// the run is watched for touching them. A quick run leaves both alone; a confirmed one cancels the
// flag and clears the state.
TEST_F(CleanupRequests, OnlyAConfirmedRunStopsBackgroundVerification)
{
    makeModel(AppSettings::CleanupMode::trash);
    CleanupSummary summary;
    // Built once, before the loop, because the first pass cleans this copy and its set leaves the
    // list, after which group("notes.md") would throw. The second pass therefore names a file that
    // is already gone, which does no harm as the checks concern the start of the run.
    summary.filesToProcess = {CleanupItem{copyOf("notes.md"), group("notes.md").id, *group("notes.md").primaryPath, 300}};
    for (const bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "confirmed");
        auto flag = std::make_shared<platform::CancellationFlag>();
        model->backgroundVerificationTask = flag;
        model->isVerifyingInBackground.set(true);
        model->performCleanup(AppSettings::CleanupMode::trash, std::nullopt, summary, quick);
        EXPECT_TRUE(model->isCleaningUp.value());
        EXPECT_EQ(model->isVerifyingInBackground.value(), quick);
        EXPECT_EQ(flag->isCancelled(), !quick);
        settleRun();
        // The quick pass leaves the verification state on; this clears it before the next pass or
        // the teardown.
        model->cancelBackgroundVerification();
    }
}

// An absent summary differs from an empty one: the model then plans the run itself from the sets
// it shows, taking the copies that are not primary. That is 2 x 200 + 1 x 300 = 700 bytes. Both
// lists are sorted since the order of the sets is not part of the check.
TEST_F(CleanupRequests, MissingSummaryIsPlannedFromThePublishedSets)
{
    makeModel(AppSettings::CleanupMode::trash);
    model->performCleanup(AppSettings::CleanupMode::trash, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(model->isCleaningUp.value());
    ASSERT_EQ(jobs.size(), 1u);
    auto planned = pathsOf(jobs[0]);
    std::sort(planned.begin(), planned.end());
    std::vector<std::string> copies;
    for (const char* name : {"photo.jpg", "notes.md"})
        for (const auto& copy : group(name).paths)
            if (!copy.isPrimary)
                copies.push_back(copy.path);
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(planned, copies);
    EXPECT_EQ(jobs[0].totalBytes, 700u);
}

// The finish, given the reports an engine run could hand over.
TEST_F(CleanupRequests, FinishShowsAToastOnlyForOneQuickSuccess)
{
    makeModel(AppSettings::CleanupMode::trash);
    // The set of paths is invented and nothing is read from disk; finishCleanup works from the
    // action, the success mark and the file name.
    auto result = [](CleanupAction action, bool success, const std::string& name) {
        return CleanupFileResult::make("/v/" + name, "/v/primary", action, success, std::nullopt, 1);
    };
    struct Case {
        const char* name;
        bool quick;
        std::vector<CleanupFileResult> results;
        std::optional<std::string> toast;  // none: the result sheet
    };
    const std::vector<Case> cases = {
        {"trash", true, {result(CleanupAction::trash, true, "a b.jpg")}, "Cleaned a b.jpg"},
        {"symlink", true, {result(CleanupAction::symlink, true, "c.jpg")}, "Linked c.jpg"},
        {"clone", true, {result(CleanupAction::clone, true, "d.jpg")}, "Cloned d.jpg"},
        {"quick but skipped", true, {result(CleanupAction::skippedChanged, false, "e.jpg")}, std::nullopt},
        {"quick but failed", true, {result(CleanupAction::clone, false, "f.jpg")}, std::nullopt},
        {"quick, two successes", true,
         {result(CleanupAction::trash, true, "g.jpg"), result(CleanupAction::trash, true, "h.jpg")}, std::nullopt},
        {"confirmed, one success", false, {result(CleanupAction::trash, true, "i.jpg")}, std::nullopt},
        {"empty run", false, {}, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Both outlets are emptied for each row, so that a toast or sheet left by the row before
        // cannot pass for this one's.
        model->toastMessage.set(std::nullopt);
        model->cleanupReport.set(std::nullopt);
        model->isCleaningUp.set(true);
        model->cleanupTotal.set(5);
        model->cleanupProcessed.set(3);
        model->cleanupProgress.set("Cleaning 3 / 5");
        CleanupReport report;
        // The same for all rows, even the symlink and clone ones: "Linked" and "Cloned" must come
        // from the action of the file's result, not from the mode of the report.
        report.mode = "trash";
        report.fileResults = row.results;
        GeminorModel::finishCleanup(model, report, row.quick, {});
        EXPECT_FALSE(model->isCleaningUp.value());
        EXPECT_EQ(model->cleanupTotal.value(), 0);
        EXPECT_EQ(model->cleanupProcessed.value(), 0);
        EXPECT_EQ(model->cleanupProgress.value(), "");
        EXPECT_EQ(model->toastMessage.value(), row.toast);
        // Toast and sheet exclude each other: exactly one of them appears per finish. An empty run
        // has no success to name and so gets the sheet.
        EXPECT_EQ(model->cleanupReport.value().has_value(), !row.toast);
        ASSERT_TRUE(model->lastCleanupReport.value());
        EXPECT_EQ(model->lastCleanupReport.value()->fileResults, report.fileResults);
        // A model with fixed preferences never writes a report.
        EXPECT_EQ(model->cleanupReportsSaving, 0);
    }
}

// The limit is tested at both sides: 1 real edit plus 199 padded ones is still applied in place, 1
// plus 200 starts a rebuild. Either way the sets are brought up to date, so a refresh put off
// during the run counts as done and its mark is cleared.
TEST_F(CleanupRequests, UpTo200EditsApplyInPlaceAndMoreRebuild)
{
    makeModel(AppSettings::CleanupMode::trash);
    // The set of three is used on purpose: with one copy removed it still has two and stays in the
    // list, so group can find it afterwards. The set of notes.md would vanish.
    const auto removed = copyOf("photo.jpg");
    const auto asset = group("photo.jpg").id;
    for (const std::size_t count : {std::size_t{200}, std::size_t{201}}) {
        SCOPED_TRACE(count);
        // One real edit, padded with edits of paths no set holds.
        std::vector<GroupMutation> mutations = {GroupMutation::removePath(asset, removed)};
        while (mutations.size() < count)
            mutations.push_back(GroupMutation::removePath(asset, "/nowhere/" + std::to_string(mutations.size())));
        CleanupReport report;
        report.fileResults = {CleanupFileResult::make(removed, "/p", CleanupAction::trash, true, std::nullopt, 200)};
        model->refreshDeferred = true;
        model->isCleaningUp.set(true);
        GeminorModel::finishCleanup(model, report, false, mutations);
        EXPECT_FALSE(model->refreshDeferred);
        EXPECT_EQ(model->isRefreshingDuplicates, count > 200);
        if (count <= 200) {
            for (const auto& copy : group("photo.jpg").paths)
                EXPECT_NE(copy.path, removed);
        }
        // A rebuild started by the second pass has to end before the test does; for the first pass
        // this returns at once.
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isRefreshingDuplicates; }, geminor::testing::kPatience));
        settleFilter(*model);
    }
}

// With no successful file the finish must not apply the edits it is given, nor use up the deferred
// refresh, which stays marked for later. The edit names a set that is not in the list, so the
// check relies on the version number rather than on the contents of the sets.
TEST_F(CleanupRequests, NothingSucceededLeavesTheSetsAndADeferredRefresh)
{
    makeModel(AppSettings::CleanupMode::trash);
    CleanupReport report;
    report.fileResults = {CleanupFileResult::make("/v/a", "/v/p", CleanupAction::trash, false, "no", 1)};
    model->refreshDeferred = true;
    model->isCleaningUp.set(true);
    const auto version = model->groupsVersion;
    GeminorModel::finishCleanup(model, report, false, {GroupMutation::removePath("x", "/v/a")});
    EXPECT_TRUE(model->refreshDeferred);
    EXPECT_FALSE(model->isRefreshingDuplicates);
    EXPECT_EQ(model->groupsVersion, version);
}

// Goes through the whole path with the real engine: file, toast, database and list. The copy's
// path is taken beforehand, as the set can no longer be looked up after the run. The database
// loses one path, not two: the primary stays stored although its set, now down to a single file,
// is dropped from the list.
TEST_F(CleanupRequests, QuickTrashOfOneCopyEndsWithAToastAndEditedSets)
{
    makeModel(AppSettings::CleanupMode::trash);
    const auto path = copyOf("notes.md");
    const auto before = store.storedPathCount();
    model->cleanPath(path, *group("notes.md").primaryPath);
    settleRun();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(model->toastMessage.value(), std::optional<std::string>("Cleaned notes.md"));
    EXPECT_EQ(model->cleanupReport.value(), std::nullopt);
    EXPECT_EQ(store.storedPathCount(), before - 1);
    // The set of two is gone from the list without a rebuild.
    EXPECT_EQ(model->duplicateGroups().value().size(), 1u);
}

TEST_F(CleanupRequests, StoredPreferencesSaveTheReportAndCountTheSave)
{
    makeModel(AppSettings::CleanupMode::trash, true);
    LogCapture log;
    // The report is shown in the turn that ends the run, after the save was
    // counted; the save itself may end within the same pump, so look then.
    std::optional<std::int64_t> savingAtTheEnd;
    const auto token = model->cleanupReport.subscribe([&](const auto& report) {
        // Notices of an empty report are passed over, and so is one sent while the run still
        // counts as going. The value stays unset if the report were published before the run was
        // marked as ended, and the check below would fail.
        if (report && !model->isCleaningUp.value())
            savingAtTheEnd = model->cleanupReportsSaving;
    });
    model->cleanGroup(group("photo.jpg"));
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isCleaningUp.value(); }, geminor::testing::kPatience));
    model->cleanupReport.unsubscribe(token);
    // The save was counted in the turn that ended the run: the quit keeps waiting.
    EXPECT_EQ(savingAtTheEnd, std::optional<std::int64_t>(1));
    settleRun();
    EXPECT_EQ(model->cleanupReportsSaving, 0);
    EXPECT_FALSE(model->isScanning.value());
    ASSERT_TRUE(model->cleanupReport.value());
    const auto saved = log.linesContaining("INFO", "Cleanup report saved: ");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(saved[0].find(CleanupReport::reportsFolder().string()), std::string::npos);
    EXPECT_NE(saved[0].find(" (2 file(s))"), std::string::npos);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(CleanupReport::reportsFolder()))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const auto lines = geminor::testing::splitLines(geminor::testing::readFile(files[0]));
    // The first line is not a file result; the two cleaned copies follow it, one line each.
    // Searching backwards from position 0 with a result of 0 means the line begins with that text.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind("OK,trash,", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("OK,trash,", 0), 0u) << lines[2];
    // The check above expects exactly one file in this folder, so the report is not left for a
    // later test to count.
    fs::remove_all(CleanupReport::reportsFolder());
}

// Each pass finishes a run whose report cannot be written. A message already on show must be kept,
// with the new text after a blank line; with none on show the new text stands alone. The
// comparison covers the beginning only, because the reason after the colon comes from the failed
// save.
TEST_F(CleanupRequests, AFailedSaveAddsItsTextAfterTheShownOne)
{
    makeModel(AppSettings::CleanupMode::trash, true);
    // A file where the reports folder should be: the folder cannot be made.
    const auto blocker = CleanupReport::reportsFolder();
    fs::remove_all(blocker);
    fs::create_directories(blocker.parent_path());
    geminor::testing::writeFile(blocker.string(), "not a folder");
    LogCapture log;
    for (const bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "after a shown error" : "alone");
        model->lastErrorMessage.set(earlier ? std::optional<std::string>("Earlier problem.") : std::nullopt);
        // Holds no file results, and still a save is attempted: the model writes reports for empty
        // runs as well.
        CleanupReport report;
        report.mode = "trash";
        model->isCleaningUp.set(true);
        GeminorModel::finishCleanup(model, report, false, {});
        settleRun();
        const auto message = model->lastErrorMessage.value().value_or("");
        const std::string prefix = earlier ? "Earlier problem.\n\n" : "";
        EXPECT_EQ(message.rfind(prefix + "The cleanup finished, but its report couldn't be saved: ", 0), 0u)
            << message;
        // A failed save must lower the count too, or whoever waits for it to reach zero would wait
        // on.
        EXPECT_EQ(model->cleanupReportsSaving, 0);
    }
    // One log line for each of the two passes, whatever was shown to the user.
    EXPECT_EQ(log.linesContaining("ERROR", "Couldn't save the cleanup report to " +
                                               CleanupReport::reportsFolder().string() + ": ")
                  .size(),
              2u);
    fs::remove(blocker);
}

}  // namespace
}  // namespace geminor::test
