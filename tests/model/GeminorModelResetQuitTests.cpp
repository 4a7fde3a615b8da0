/*
 * Checks how the model resets its database and how it gets ready to quit, including the timers of
 * its toasts. A reset with nothing in its way finishes inside the request; one that meets a scan
 * job, a cleanup or a folder action clears the list at once and waits until
 * workBlockingResetEnded() is called. Most tests set the model's state fields by hand instead of
 * running real work, then read the fields back. The executor has to be pumped before timed or
 * background effects can be seen.
 */
#include <regex>

#include "GeminorModelTestSupport.h"
#include "support/LogCapture.h"

namespace geminor::test {

namespace {

using ModelReset = ModelFixture;
using ModelQuit = ModelFixture;

}  // namespace

TEST_F(ModelReset, ImmediateResetEmptiesTheDatabaseAndRunsTheCompletionBeforeReturning)
{
    auto model = makeModel();
    // The state is filled with values other than the defaults first, so that the checks after the
    // reset can't pass on an untouched model.
    model->setDuplicateGroups({groupOf("A", "a.jpg", 10, {"/r/a.jpg", "/r/b.jpg"})});
    model->totalAssets.set(5);
    model->setSelectedFileExtensions({"jpg"});
    model->setIsStaticImport(true);
    geminor::testing::LogCapture log;
    bool completed = false;
    // The completion refers to a local variable, which is fine here because it runs before the
    // call returns.
    model->requestDatabaseReset([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_TRUE(model->duplicateGroups().value().empty());
    EXPECT_EQ(model->totalAssets.value(), 0);
    EXPECT_TRUE(model->selectedFileExtensions().value().empty());
    EXPECT_FALSE(model->isStaticImport().value());
    EXPECT_FALSE(model->isScanning.value());
    EXPECT_EQ(model->resetCount, 1);
    // The generation goes up once for a reset; the parked case further down uses it to tell one
    // reset from two.
    EXPECT_EQ(model->refreshGeneration, 1);
    EXPECT_EQ(store.database->statistics().assets, 0);
    ASSERT_TRUE(settleFilter(*model));
    platform::MainExecutor::shared().pumpFor(0.1);  // the responsiveness line is written a turn after 0.05 s

    EXPECT_TRUE(log.has("INFO", "Database reset requested (1 sets shown, 0 scan job(s) running)"));
    EXPECT_FALSE(log.contains("INFO", "waiting for the running scan to stop"));
    const std::vector<std::pair<std::string, std::string>> timings = {
        {"Database reset \u2014 database ",
         "Database reset \u2014 " R"(database \d+\.\d\d s, scan cache \d+\.\d\d s, results \d+\.\d\d s, )"
         R"(after-reset work \d+\.\d\d s)"},
        {"app responsive again", "Database reset \u2014 " R"(app responsive again -?\d+\.\d\d s after the reset)"},
    };
    for (const auto& [marker, pattern] : timings) {
        SCOPED_TRACE(marker);
        const auto lines = log.linesContaining("INFO", marker);
        // Asserted, since the first line is read next and an empty list has none.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(pattern))) << lines[0];
    }
}

TEST_F(ModelReset, ParkedResetsWaitForTheBlockingWorkAndRunInRequestOrder)
{
    struct Case {
        const char* name;
        std::function<void(GeminorModel&)> start;
        std::function<void(GeminorModel&)> end;
    };
    // Each case pairs the step that blocks a reset with the step that ends it, so one body covers
    // the three kinds of work.
    const std::vector<Case> cases = {
        {"a scan job", [](GeminorModel& m) { m.activeScanJobs = 1; },
         [](GeminorModel& m) { m.activeScanJobs = 0; }},
        {"a cleanup", [](GeminorModel& m) { m.isCleaningUp.set(true); },
         [](GeminorModel& m) { m.isCleaningUp.set(false); }},
        {"a folder action", [](GeminorModel& m) { m.isPreparingFolderAction.set(true); },
         [](GeminorModel& m) { m.isPreparingFolderAction.set(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = makeModel();
        model->setDuplicateGroups({groupOf("A", "a.jpg", 10, {"/r/a.jpg", "/r/b.jpg"})});
        c.start(*model);
        std::vector<int> order;
        model->requestDatabaseReset([&] { order.push_back(1); });
        // A second request while the first is parked must not be lost or jump ahead: both
        // completions run, in the order 1, 2.
        model->requestDatabaseReset([&] { order.push_back(2); });
        EXPECT_TRUE(order.empty());
        EXPECT_TRUE(model->duplicateGroups().value().empty()) << "the results clear at once";
        EXPECT_EQ(model->scanProgress.value(), "Resetting\u2026");
        // The model shows itself as busy while a reset is parked, even when the blocking work is
        // no scan.
        EXPECT_TRUE(model->isScanning.value());
        EXPECT_EQ(model->refreshGeneration, 0) << "not reset yet";

        // The blocking state ends first and the model is told afterwards, so that it finds nothing
        // in the way when it looks.
        c.end(*model);
        model->workBlockingResetEnded();
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        EXPECT_EQ(model->refreshGeneration, 1) << "one reset for both requests";
        EXPECT_FALSE(model->isScanning.value());
        EXPECT_TRUE(model->scanProgress.value().empty());
        // With the parked requests used up, another call must not reset again, so the generation
        // stays at 1.
        model->workBlockingResetEnded();
        EXPECT_EQ(model->refreshGeneration, 1);
        ASSERT_TRUE(settleFilter(*model));
    }
}

TEST_F(ModelReset, ResetDropsARunningRefresh)
{
    auto model = makeModel();
    // The refresh is left unfinished when the reset comes, as nothing is pumped in between.
    model->refreshDuplicates();
    model->requestDatabaseReset({});
    EXPECT_FALSE(model->isRefreshingDuplicates);
    // The version is taken after the reset, which may change it itself. What counts is that it
    // doesn't move once the old refresh has ended.
    const auto versionAfterReset = model->groupsVersion;
    // Both steps are needed: the first lets the background part finish, the second delivers what
    // it posted. Without them the check would pass before a late result could arrive.
    TaskRunner::shared().waitUntilIdle();
    platform::MainExecutor::shared().runPending();
    EXPECT_FALSE(model->isRefreshingDuplicates);
    EXPECT_EQ(model->groupsVersion, versionAfterReset) << "the refresh's results are dropped";
    ASSERT_TRUE(settleFilter(*model));
}

// A scan leaves its last progress figures published; the reset that follows
// clears them with the progress line.
TEST_F(ModelReset, AResetClearsTheLastScansProgressFigures)
{
    geminor::testing::TempFolder folder{"geminor-reset-scan"};
    geminor::testing::writeFile((folder.path() / "a.jpg").string(), "same contents");
    geminor::testing::writeFile((folder.path() / "b.jpg").string(), "same contents");
    AppSettings::Preferences preferences;
    // The files hold 13 bytes each, so a larger minimum would leave the scan without a set.
    preferences.minimumFileSize = 1;
    auto model = makeModel(preferences);
    model->addSourceFolder(folder.path().string());
    model->requestScan();
    ASSERT_TRUE(settleScans(*model));
    ASSERT_EQ(model->duplicateGroups().value().size(), 1u);
    // Confirms that there is something to clear; otherwise the check after the reset would mean
    // nothing.
    ASSERT_TRUE(model->scanProgressInfo.value()) << "the scan published its figures";

    bool completed = false;
    model->requestDatabaseReset([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(model->scanProgressInfo.value().has_value());
    EXPECT_TRUE(model->scanProgress.value().empty());
    ASSERT_TRUE(settleFilter(*model));
    EXPECT_TRUE(releasedOnceIdle(model));
}

TEST_F(ModelQuit, InterruptionAndPreparation)
{
    struct Case {
        const char* name;
        bool scanning;
        bool cleaning;
        std::optional<GeminorModel::QuitInterruption> interruption;
        bool stopping;
        bool cleanupCancelled;
    };
    // With both running, the question to the user names the scan, yet preparing to quit stops the
    // scan and cancels the cleanup.
    const std::vector<Case> cases = {
        {"nothing", false, false, std::nullopt, false, false},
        {"scan", true, false, GeminorModel::QuitInterruption::scan, true, false},
        {"cleanup", false, true, GeminorModel::QuitInterruption::cleanup, false, true},
        {"both: the scan comes first", true, true, GeminorModel::QuitInterruption::scan, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = makeModel();
        model->isScanning.set(c.scanning);
        model->isCleaningUp.set(c.cleaning);
        // A changed folder waits in each case, also when nothing runs, because quitting drops such
        // events regardless of other work.
        model->pendingFSEventDirs.insert("/r/changed");
        EXPECT_EQ(model->quitInterruption(), c.interruption);
        model->prepareForQuit();
        EXPECT_TRUE(model->isQuitting.value());
        EXPECT_TRUE(model->pendingFSEventDirs.empty());
        EXPECT_EQ(model->isStopping.load(), c.stopping);
        EXPECT_EQ(model->cleanupCancelled.load(), c.cleanupCancelled);
    }
}

TEST_F(ModelQuit, ANewerToastOutlivesTheOlderTimer)
{
    auto& executor = platform::MainExecutor::shared();
    auto model = makeModel();
    // A starts at 0 s and would end at 2.5 s; B starts at 1.0 s and ends at 3.5 s. The checks fall
    // at about 2.7 s, when A's timer has fired but B must stay, and at 3.7 s, when B is gone too.
    model->showToast("A");
    executor.pumpFor(1.0);
    model->showToast("B");
    executor.pumpFor(1.7);  // past A's 2.5 s
    EXPECT_EQ(model->toastMessage.value(), "B");
    executor.pumpFor(1.0);  // past B's 2.5 s
    EXPECT_FALSE(model->toastMessage.value().has_value());
}

TEST_F(ModelQuit, AReleasedModelIsKeptAliveByNoToast)
{
    auto model = makeModel();
    model->showToast("bye");
    // The weak pointer shows whether the toast's timer holds the model. Once the one owner lets
    // go, the model must be gone at once and not 2.5 s later.
    std::weak_ptr<GeminorModel> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired());
    // Runs past the toast's time so that its timer comes due with the model already destroyed.
    platform::MainExecutor::shared().pumpFor(2.6);
}

}  // namespace geminor::test
