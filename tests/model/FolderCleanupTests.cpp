// Cleaning all but one of a group of identical folders through the model:
// the check, the primary changes, the real engine's run and the removal of
// the folders it emptied, with what the report, the disk and the log show.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "GeminorModelTestSupport.h"
#include "cleanup/CleanupFakes.h"
#include "model/FolderClean.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

namespace fs = std::filesystem;
using geminor::testing::LogCapture;
using geminor::testing::writeFile;

// Fixture that drives a folder cleanup from end to end. The calls build on each other: makeModel
// writes and scans the copies, check or readyPlan asks the model for a plan, clean runs that plan
// and returns its report, and folderResults picks out the folder entries. A test changes the disk
// between these steps to decide what the scan, the check or the run gets to see.
class FolderCleanup : public ModelFixture {
protected:
    void SetUp() override
    {
        source = (store.folder.path() / "Source").string();
        keep = source + "/keep";
        // keep/ gets no ".DS_Store", so in the copies that file has no counterpart here.
        writeIdentical(keep);
    }

    // A test that stopped at a failed assertion may leave a run going, so the run is settled
    // before the model and then the base fixture's store go away. The model is null when a test
    // ended before makeModel created it.
    void TearDown() override
    {
        if (model) {
            settleRun();
            model.reset();
        }
        ModelFixture::TearDown();
    }

    // The two files differ in size and bytes, so however many copies of the folder exist they form
    // exactly two duplicate groups, one for a.bin and one for b.bin.
    static void writeIdentical(const std::string& folder)
    {
        writeFile(folder + "/a.bin", std::string(300, 'a'));
        writeFile(folder + "/sub/b.bin", std::string(400, 'b'));
    }

    // `names` as copies of keep/ (with a stray ".DS_Store" each), scanned,
    // under a model with these preferences.
    void makeModel(const std::vector<std::string>& names, AppSettings::Preferences preferences = {})
    {
        for (const auto& name : names) {
            writeIdentical(source + "/" + name);
            writeFile(source + "/" + name + "/.DS_Store", "finder");
        }
        auto cache = std::make_shared<ScanCache>();
        scanFolder(source, *store.database, *cache);
        store.letTheScanNoticePass();
        // This overrides the caller's value. The stray "finder" files hold 6 bytes, under the
        // limit of 10, so equal ".DS_Store" files in several copies do not become a third group
        // and the wait for two groups below can end.
        preferences.minimumFileSize = 10;
        model = GeminorModel::create(*store.database, cache, preferences);
        model->setSourceFolders({SourceFolder{"source", source, std::nullopt, true}});
        model->refreshDuplicates();
        // An ASSERT leaves only this helper, not the test that called it. The wait covers the
        // refresh and the filter pass after it, so a test starts with no pass of its own set-up
        // still pending.
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] {
                return !model->isRefreshingDuplicates && !model->isFiltering.value() &&
                       model->duplicateGroups().value().size() == 2;
            },
            geminor::testing::kPatience));
    }

    FolderCleanCheck check(const std::vector<std::string>& names)
    {
        std::vector<std::string> folders;
        for (const auto& name : names)
            folders.push_back(source + "/" + name);
        // The callback writes into this local, so the function has to stay here pumping the main
        // executor until the answer arrives. The flag must be up as soon as the request returns
        // and down again once the answer is in.
        std::optional<FolderCleanCheck> answer;
        model->checkFolderClean(keep, folders, [&](FolderCleanCheck value) { answer = std::move(value); });
        EXPECT_TRUE(model->isPreparingFolderAction.value());
        EXPECT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return answer.has_value(); }, geminor::testing::kPatience));
        EXPECT_FALSE(model->isPreparingFolderAction.value());
        // After a timeout this yields an empty check instead of reading an empty optional; the
        // failed expectation above has already marked the test.
        return answer.value_or(FolderCleanCheck{});
    }

    // A fatal ASSERT cannot be used in a function that returns a value, so a refusal is recorded
    // with its text and an empty plan goes back to the caller.
    FolderCleanPlan readyPlan(const std::vector<std::string>& names)
    {
        auto answer = check(names);
        EXPECT_TRUE(answer.isReady()) << answer.refusal;
        return answer.plan.value_or(FolderCleanPlan{});
    }

    // The order matters: first the model's flags drop, then the run and the saving of its report
    // end, then background tasks finish. Only then is the main executor drained, because those
    // tasks may have posted work to it, and the filter pass is settled last.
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

    // Cleans with `plan` and returns the run's report.
    CleanupReport clean(const FolderCleanPlan& plan, AppSettings::CleanupMode mode, bool includeUnmatched)
    {
        model->cleanFolders(plan, mode, includeUnmatched);
        // The run starts once the primaries are stored.
        EXPECT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return model->isCleaningUp.value(); }, geminor::testing::kPatience));
        settleRun();
        EXPECT_FALSE(model->lastErrorMessage.value()) << model->lastErrorMessage.value().value_or("");
        // An absent report becomes an empty one, so the size checks in the tests fail cleanly
        // rather than through a bad access.
        return model->lastCleanupReport.value().value_or(CleanupReport{});
    }

    // The folder results of `report`, which must follow every file result.
    static std::vector<CleanupFileResult> folderResults(const CleanupReport& report)
    {
        std::vector<CleanupFileResult> folders;
        // Once set, this stays set. For the results file, folder, file the third entry is neither
        // a folder nor ahead of one, so its expectation fails and names the path; file, file,
        // folder passes.
        bool seenFolder = false;
        for (const auto& result : report.fileResults) {
            const bool isFolder = result.action == CleanupAction::folderRemoved ||
                                  result.action == CleanupAction::skippedFolderNotEmpty;
            EXPECT_TRUE(isFolder || !seenFolder) << result.path << " comes after a folder result";
            seenFolder = seenFolder || isFolder;
            if (isFolder)
                folders.push_back(result);
        }
        return folders;
    }

    // Both callers run the same table of folders; the argument goes to the run and also picks
    // which of the two expected reasons applies to a row.
    void expectFoldersLeftOrRemoved(bool includeUnmatched);

    std::string source, keep;
    // Empty until makeModel runs, which is why TearDown tests it before settling.
    std::shared_ptr<GeminorModel> model;
};

TEST_F(FolderCleanup, TrashModeMovesTheEmptiedFoldersToTheTrashAfterTheirFiles)
{
    makeModel({"other", "third"});
    const auto plan = readyPlan({"other", "third"});
    // Two folders with two duplicate files each make 4. The ".DS_Store" files are not among them,
    // although they still lie in the folders when the files have gone.
    EXPECT_EQ(plan.summary.filesToProcess.size(), 4u);
    LogCapture log;

    const auto report = clean(plan, AppSettings::CleanupMode::trash, false);

    // The 4 file results plus one result for each of the 2 folders.
    EXPECT_EQ(report.fileResults.size(), 6u);
    const auto folders = folderResults(report);
    ASSERT_EQ(folders.size(), 2u);
    // Folder results are expected in the order in which the folders were given to the check, so
    // the index alone tells which folder a result belongs to.
    for (std::size_t index = 0; index < 2; ++index) {
        const auto folder = source + "/" + (index == 0 ? "other" : "third");
        SCOPED_TRACE(folder);
        EXPECT_EQ(folders[index].path, folder);
        EXPECT_EQ(folders[index].primaryPath, keep);
        EXPECT_EQ(folders[index].action, CleanupAction::folderRemoved);
        EXPECT_TRUE(folders[index].success) << folders[index].error.value_or("");
        // A folder result carries no bytes of its own, and an ordinary move to the trash gives no
        // recovery path; the test without a working trash below expects one.
        EXPECT_EQ(folders[index].fileSize, 0u);
        EXPECT_FALSE(folders[index].recoveryPath);
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(log.has("INFO", "Removed emptied duplicate folder " + folder + " (kept " + keep + ")"));
    }
    // The kept folder's copies are the primaries now, and untouched.
    EXPECT_EQ(geminor::testing::readFile(keep + "/a.bin"), std::string(300, 'a'));
    for (const auto& group : model->duplicateGroups().value())
        EXPECT_TRUE(group.primaryPath && group.primaryPath->starts_with(keep + "/")) << group.id;
}

TEST_F(FolderCleanup, SymlinkAndCloneModesLeaveTheFoldersWithoutFolderResults)
{
    makeModel({"other"});
    const auto plan = readyPlan({"other"});
    // The same plan serves both modes, so the clone run starts from what the symlink run left on
    // disk. Unmatched items are allowed here, yet ".DS_Store" must survive: the permission alone
    // does not make these modes clear a folder.
    for (const auto mode : {AppSettings::CleanupMode::symlink, AppSettings::CleanupMode::clone}) {
        SCOPED_TRACE(std::string(rawValue(mode)));
        const auto report = clean(plan, mode, true);
        EXPECT_TRUE(folderResults(report).empty());
        EXPECT_TRUE(fs::exists(source + "/other/.DS_Store"));
    }
}

TEST_F(FolderCleanup, ACancelledRunLeavesEveryFolderUnlisted)
{
    makeModel({"other", "third"});
    const auto plan = readyPlan({"other", "third"});
    // Gone before the run: a folder that were listed again would say so.
    fs::remove_all(source + "/third");
    // The hook has to be in place before clean starts the run. It raises the cancel flag as soon
    // as an item has passed its checks, which puts the cancellation inside the run and not before
    // it.
    model->prepareCleanupJob = [this](CleanupJob& job) {
        job.checksPassed = [this](const CleanupItem&) { model->cleanupCancelled = true; };
    };
    const auto report = clean(plan, AppSettings::CleanupMode::trash, true);
    const auto folders = folderResults(report);
    // Cancelling does not drop the folders from the report: each one asked for still gets an
    // entry, with the cancellation as its reason, even third/, which no longer exists.
    ASSERT_EQ(folders.size(), 2u);
    for (const auto& folder : folders) {
        EXPECT_EQ(folder.action, CleanupAction::skippedFolderNotEmpty);
        EXPECT_FALSE(folder.success);
        EXPECT_EQ(folder.error, "Left in place: the cleanup was cancelled");
    }
    EXPECT_TRUE(fs::exists(source + "/other"));
}

// One folder per way a folder stays, all in one run; the unmatched item's
// folder goes only when the user allows it.
void FolderCleanup::expectFoldersLeftOrRemoved(bool includeUnmatched)
{
    struct Row {
        std::string folder;
        std::function<void(const std::string&)> beforeCheck;
        // Runs when the plan already exists, so the check has not seen what it changes.
        // beforeCheck runs after the scan but ahead of the check, which therefore does see its
        // files.
        std::function<void(const std::string&)> afterCheck;
        std::optional<std::string> reason;  // none: removed
        // Used when unmatched items may go. It differs from `reason` only in the "unmatched" row,
        // where notes.txt was seen by the check and so leaves with its folder.
        std::optional<std::string> reasonWithUnmatched;
    };
    auto addFiles = [](int count) {
        return [count](const std::string& folder) {
            // Files are written from the highest number down, so the messages can list new1, new2,
            // new3 only if the names are sorted and not taken in order of creation. With a count
            // of 5 the first three are named and the rest become "and 2 more".
            for (int index = count; index >= 1; --index)
                writeFile(folder + "/new" + std::to_string(index) + ".txt", "late");
        };
    };
    // Each row is a folder of its own under one plan, so a folder that stays must not hold back
    // the others. "plain" shows that a leftover ".DS_Store" does not keep a folder, and
    // "only-subfolders" shows the same for empty directories.
    const std::vector<Row> rows = {
        {"plain", {}, {}, std::nullopt, std::nullopt},
        {"only-subfolders", [](const std::string& folder) { fs::create_directories(folder + "/empty/deeper"); }, {},
         std::nullopt, std::nullopt},
        {"skipped",
         {},
         // Same size, other bytes: the run's check refuses it.
         [](const std::string& folder) { writeFile(folder + "/a.bin", std::string(300, 'z')); },
         "Left in place: it still holds 1 file(s): a.bin",
         "Left in place: it still holds 1 file(s): a.bin"},
        {"unmatched", [](const std::string& folder) { writeFile(folder + "/notes.txt", "mine"); }, {},
         "Left in place: it still holds 1 file(s): notes.txt", std::nullopt},
        {"added", {}, addFiles(1), "Left in place: it still holds 1 file(s): new1.txt",
         "Left in place: it still holds 1 file(s): new1.txt"},
        {"edited",
         [this](const std::string& folder) {
             // Writing the file to keep/ as well makes it a match although the scan never saw it.
             // Both texts used in this row are 10 bytes long, so the later edit cannot be noticed
             // by size.
             writeFile(keep + "/extra.txt", "same words");
             writeFile(folder + "/extra.txt", "same words");
         },
         [](const std::string& folder) { writeFile(folder + "/extra.txt", "new words!"); },
         "Left in place: it still holds 1 file(s): extra.txt",
         "Left in place: it still holds 1 file(s): extra.txt"},
        // Only its status-change time tells this one changed.
        {"edited, time put back",
         [this](const std::string& folder) {
             // The row above writes the same bytes to the same file in keep/. Both writes happen
             // before the check, so they do not disturb each other.
             writeFile(keep + "/extra.txt", "same words");
             writeFile(folder + "/extra.txt", "same words");
         },
         [](const std::string& folder) {
             // This ASSERT ends only the lambda; the helper carries on with the remaining rows.
             ASSERT_TRUE(geminor::testing::rewriteKeepingTime(folder + "/extra.txt", 0, "new words!"));
         },
         "Left in place: it still holds 1 file(s): extra.txt",
         "Left in place: it still holds 1 file(s): extra.txt"},
        {"three", {}, addFiles(3), "Left in place: it still holds 3 file(s): new1.txt, new2.txt, new3.txt",
         "Left in place: it still holds 3 file(s): new1.txt, new2.txt, new3.txt"},
        {"five", {}, addFiles(5), "Left in place: it still holds 5 file(s): new1.txt, new2.txt, new3.txt and 2 more",
         "Left in place: it still holds 5 file(s): new1.txt, new2.txt, new3.txt and 2 more"},
    };
    std::vector<std::string> names;
    for (const auto& row : rows)
        names.push_back(row.folder);
    makeModel(names);
    // After the scan: what these add is unscanned.
    for (const auto& row : rows)
        if (row.beforeCheck)
            row.beforeCheck(source + "/" + row.folder);
    // One check covers all the rows, so every beforeCheck must have run by now and no afterCheck
    // may have.
    const auto plan = readyPlan(names);
    for (const auto& row : rows)
        if (row.afterCheck)
            row.afterCheck(source + "/" + row.folder);

    const auto report = clean(plan, AppSettings::CleanupMode::trash, includeUnmatched);
    const auto folders = folderResults(report);
    // Stops here on a mismatch, since the loop below indexes both lists with the same number.
    ASSERT_EQ(folders.size(), rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        const auto& result = folders[index];
        const auto folder = source + "/" + row.folder;
        SCOPED_TRACE(row.folder);
        // An empty reason means the folder was removed. For "unmatched" without permission the
        // reason names notes.txt, so the action is skippedFolderNotEmpty, success is false and the
        // folder exists; with permission all three are reversed.
        const auto& reason = includeUnmatched ? row.reasonWithUnmatched : row.reason;
        EXPECT_EQ(result.path, folder);
        EXPECT_EQ(result.primaryPath, keep);
        EXPECT_EQ(result.action, reason ? CleanupAction::skippedFolderNotEmpty : CleanupAction::folderRemoved);
        EXPECT_EQ(result.success, !reason);
        EXPECT_EQ(result.error, reason);
        EXPECT_EQ(fs::exists(folder), reason.has_value());
    }
    // A folder left in place is not a failure of the run.
    EXPECT_EQ(report.failedCount(), 0);
}

TEST_F(FolderCleanup, AFolderStaysWhileItHoldsWhatTheRunDidNotTakeOrTheCheckDidNotSee)
{
    expectFoldersLeftOrRemoved(false);
}

TEST_F(FolderCleanup, UnmatchedItemsGoWithTheirFolderWhenAllowed)
{
    expectFoldersLeftOrRemoved(true);
}

// With space recovered at once the folder is deleted for good, so only what
// was listed and found unchanged may go; a file that comes in between stays.
TEST_F(FolderCleanup, DeletingForGoodTakesOnlyWhatItListed)
{
    AppSettings::Preferences preferences;
    preferences.recoverSpaceImmediately = true;
    makeModel({"other", "late"}, preferences);
    const auto plan = readyPlan({"other", "late"});
    const auto other = source + "/other";
    const auto late = source + "/late";
    // A folder of that name that an earlier test trashed would pass for this one.
    const char* data = std::getenv("XDG_DATA_HOME");
    // Building a path from a null pointer is undefined, so the test stops here when the variable
    // is not set.
    ASSERT_TRUE(data);
    fs::remove_all(fs::path(data) / "Trash");
    // The paths are captured by value, so the nested callbacks do not depend on this function's
    // locals.
    model->prepareCleanupJob = [other, late](CleanupJob& job) {
        // The step is reported once for each folder. At the first report other/ still exists and
        // nothing happens; at the second it is gone, so arrived.txt lands in late/ just after that
        // folder was listed.
        job.services.stepObserver = [other, late](std::string_view step) {
            // The folders come in order: once other/ is gone, late/ is next.
            if (step == "emptiedFolderListed" && !fs::exists(other))
                writeFile(late + "/arrived.txt", "just now");
        };
    };

    const auto report = clean(plan, AppSettings::CleanupMode::trash, false);

    const auto folders = folderResults(report);
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].action, CleanupAction::folderRemoved);
    EXPECT_TRUE(folders[0].success) << folders[0].error.value_or("");
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(folders[1].action, CleanupAction::skippedFolderNotEmpty);
    EXPECT_EQ(folders[1].error, "Left in place: it still holds 1 file(s): arrived.txt");
    EXPECT_EQ(geminor::testing::readFile(late + "/arrived.txt"), "just now");
    // What it had listed went, the subfolder it emptied too.
    EXPECT_FALSE(fs::exists(late + "/.DS_Store"));
    EXPECT_FALSE(fs::exists(late + "/sub"));
    // The trash was cleared before the run, so nothing at this path means that other/ was deleted
    // and not moved there.
    EXPECT_FALSE(fs::exists(fs::path(data) / "Trash/files/other"));
}

// A copy the check compared and found equal is deleted for good only while
// it is still that file: one rewritten in place with its times put back, after
// the folder was found emptied, stays with its folder.
TEST_F(FolderCleanup, DeletingForGoodKeepsACopyRewrittenWithItsTimesPutBack)
{
    AppSettings::Preferences preferences;
    preferences.recoverSpaceImmediately = true;
    makeModel({"other"}, preferences);
    const auto other = source + "/other";
    // Written after the scan and before the check, so the file belongs to no duplicate group but
    // the check can compare it with its twin in keep/.
    writeFile(keep + "/extra.txt", "same words");
    writeFile(other + "/extra.txt", "same words");
    const auto plan = readyPlan({"other"});
    model->prepareCleanupJob = [other](CleanupJob& job) {
        job.services.stepObserver = [other](std::string_view step) {
            // By this step the folder has already been found emptied, so only a further look at
            // the file right before its deletion can notice the change. The new text has the same
            // 10 bytes in length and the old times.
            if (step == "emptiedFolderListed") {
                ASSERT_TRUE(geminor::testing::rewriteKeepingTime(other + "/extra.txt", 0, "new words!"));
            }
        };
    };

    const auto report = clean(plan, AppSettings::CleanupMode::trash, false);

    const auto folders = folderResults(report);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].action, CleanupAction::skippedFolderNotEmpty);
    EXPECT_EQ(folders[0].error, "Left in place: it still holds 1 file(s): extra.txt");
    EXPECT_EQ(geminor::testing::readFile(other + "/extra.txt"), "new words!");
}

TEST_F(FolderCleanup, WithoutTheTrashAPrivilegedRemovalUsesTheRecoveryFolder)
{
    AppSettings::Preferences preferences;
    preferences.usePrivilegedHelper = true;
    makeModel({"other"}, preferences);
    const auto plan = readyPlan({"other"});
    // The job holds a plain pointer to this local. That works because clean waits until the run
    // has ended before it returns.
    geminor::testing::FailingTrash failingTrash;
    model->prepareCleanupJob = [&](CleanupJob& job) { job.services.trash = &failingTrash; };

    const auto report = clean(plan, AppSettings::CleanupMode::trash, false);

    const auto folders = folderResults(report);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].action, CleanupAction::folderRemoved);
    EXPECT_TRUE(folders[0].success) << folders[0].error.value_or("");
    // Checked fatally because the lines below dereference it.
    ASSERT_TRUE(folders[0].recoveryPath);
    EXPECT_TRUE(folders[0].recoveryPath->starts_with(source + "/Geminor-Trash/")) << *folders[0].recoveryPath;
    // The ".DS_Store" is found at the new place, so the folder was moved with its remaining
    // content and not deleted.
    EXPECT_TRUE(fs::exists(*folders[0].recoveryPath + "/.DS_Store"));
    EXPECT_FALSE(fs::exists(source + "/other"));
}

TEST_F(FolderCleanup, RefusedWhileACleanupOrAPrimaryUpdateRuns)
{
    makeModel({"other"});
    const auto plan = readyPlan({"other"});
    // Each flag is raised by hand and alone, so either one must be enough to refuse the request
    // without a real run in progress.
    for (auto* flag : {&model->isCleaningUp, &model->isPromoting}) {
        flag->set(true);
        model->cleanFolders(plan, AppSettings::CleanupMode::trash, true);
        EXPECT_EQ(model->lastErrorMessage.value(), "A cleanup is already running. Wait for it to finish, then try again.");
        // Work queued by mistake would get its turn here, while the flag is still up, and would
        // show in the two checks after the loop.
        platform::MainExecutor::shared().runPending();
        flag->set(false);
        // Cleared so that the second round cannot pass on the message left by the first.
        model->lastErrorMessage.set(std::nullopt);
    }
    EXPECT_FALSE(model->lastCleanupReport.value());
    EXPECT_TRUE(fs::exists(source + "/other/a.bin"));
}

TEST_F(FolderCleanup, TheCheckSetsTheFlagUntilItAnswersARefusalToo)
{
    makeModel({"other"});
    // check() asserts the flag during and after.
    const auto refusal = check({"missing"});
    EXPECT_FALSE(refusal.isReady());
    // rfind with position 0 returns 0 only when the text starts with this prefix. What follows the
    // colon is left open, as only the fixed part of the message is being tested.
    EXPECT_EQ(refusal.refusal.rfind("Couldn't list \u201C" + source + "/missing\u201D: ", 0), 0u) << refusal.refusal;
    // A refusal must not block the model: the next check on the same model has to come out ready.
    EXPECT_TRUE(check({"other"}).isReady());
}

}  // namespace
}  // namespace geminor::test
