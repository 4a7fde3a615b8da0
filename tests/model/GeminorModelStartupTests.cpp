/*
 * Checks how a model reacts to notices and typing: which database notices lead to a refresh, when
 * background verification may start, and how keystrokes are gathered into one filter pass. The
 * tests count through the model's generation and start counters instead of looking at results.
 * Work queued for the main thread runs only when a test pumps the main executor, which lets a test
 * change flags between a notice and its handling.
 */
#include <chrono>
#include <thread>

#include "GeminorModelTestSupport.h"
#include "platform/NotificationCenter.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

using ModelStartup = ModelFixture;

void notifyDatabaseUpdated()
{
    platform::NotificationCenter::defaultCenter().post("DatabaseUpdated");
}

// Waits for a running refresh, then runs once more whatever its end has queued. A timeout isn't
// reported here; it shows in the checks that follow.
void settleRefreshes(GeminorModel& model)
{
    platform::MainExecutor::shared().pumpUntil([&] { return !model.isRefreshingDuplicates; }, geminor::testing::kPatience);
    platform::MainExecutor::shared().runPending();
}

}  // namespace

TEST_F(ModelStartup, DatabaseNoticesRefreshUnlessSuppressedOrBusy)
{
    // `refreshes` is the exact number of refreshes started, and `deferred` tells whether one is
    // still owed at the end.
    struct Case {
        const char* name;
        std::function<void(GeminorModel&)> act;
        std::int64_t refreshes;
        bool deferred;
    };
    const std::vector<Case> cases = {
        {"three notices with two suppressed refresh once",
         [](GeminorModel& m) {
             // Each suppression uses up one notice: three notices less two suppressions leave one
             // refresh.
             m.suppressNextDatabaseNotification();
             m.suppressNextDatabaseNotification();
             for (int i = 0; i < 3; ++i)
                 notifyDatabaseUpdated();
         },
         1, false},
        {"a suppression outlived by its notice does not swallow a later change",
         [](GeminorModel& m) {
             m.suppressNextDatabaseNotification();
             m.suppressNextDatabaseNotification();
             notifyDatabaseUpdated();  // both edits debounced into one notice
             // The single notice used up one of the two suppressions. The pause outlasts the
             // other, so the next notice counts.
             std::this_thread::sleep_for(std::chrono::milliseconds(1100));
             notifyDatabaseUpdated();  // an unrelated write later
         },
         1, false},
        {"busy defers, the end of busy refreshes exactly once",
         [](GeminorModel& m) {
             m.isVerifyingInBackground.set(true);
             notifyDatabaseUpdated();
             notifyDatabaseUpdated();
             // Already set when the post returns, since a notice from the main thread is handled
             // at once. It is a flag and not a count, so two notices owe a single refresh.
             EXPECT_TRUE(m.refreshDeferred);
             // Going idle only queues the check for an owed refresh; the executor has to run
             // before it happens.
             m.isVerifyingInBackground.set(false);
             platform::MainExecutor::shared().runPending();
         },
         1, false},
        {"a scan starting before the queued check runs nothing",
         [](GeminorModel& m) {
             m.isVerifyingInBackground.set(true);
             notifyDatabaseUpdated();
             m.isVerifyingInBackground.set(false);
             // Busy again before the queued check runs, so the check finds a scan under way and
             // the refresh stays owed.
             m.isScanning.set(true);
             platform::MainExecutor::shared().runPending();
         },
         0, true},
        {"one flag off while another stays on is still busy",
         [](GeminorModel& m) {
             m.isScanning.set(true);
             m.isCleaningUp.set(true);
             notifyDatabaseUpdated();
             // Cleanup is still on, so the end of the scan alone must not release the owed
             // refresh.
             m.isScanning.set(false);
             platform::MainExecutor::shared().runPending();
         },
         0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case starts its counters at zero and carries over no suppression.
        auto model = makeModel();
        c.act(*model);
        settleRefreshes(*model);
        EXPECT_EQ(model->refreshGeneration, c.refreshes);
        EXPECT_EQ(model->refreshDeferred, c.deferred);
        TaskRunner::shared().waitUntilIdle();
    }
}

TEST_F(ModelStartup, VerificationIsRefusedWhileBusyOrDuringAnAction)
{
    struct Case {
        const char* name;
        platform::Published<bool> GeminorModel::*flag;  // none: nothing runs
        int starts;
    };
    const std::vector<Case> cases = {
        {"idle", nullptr, 1},
        {"cleanup", &GeminorModel::isCleaningUp, 0},
        {"promotion", &GeminorModel::isPromoting, 0},
        {"folder action", &GeminorModel::isPreparingFolderAction, 0},
        {"scan", &GeminorModel::isScanning, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = makeModel();
        // The same group is present in every case, so the flag alone decides whether verification
        // starts.
        model->setDuplicateGroups({groupOf("A", "a.jpg", 10, {"/r/a.jpg", "/r/b.jpg"})});
        // Smart pointers have no `->*` operator, hence the raw pointer for reaching the member.
        if (c.flag)
            (model.get()->*c.flag).set(true);
        platform::NotificationCenter::defaultCenter().post("VerifyInBackgroundChanged", {}, std::any(true));
        platform::MainExecutor::shared().runPending();
        EXPECT_EQ(model->backgroundVerificationStarts, c.starts);
        // Lowered before settling, so the waits below don't run against a model that is still
        // busy.
        if (c.flag)
            (model.get()->*c.flag).set(false);
        ASSERT_TRUE(settleFilter(*model));
        settleRefreshes(*model);
    }
}

TEST_F(ModelStartup, NoticePostedOffTheMainThreadIsHandledOnIt)
{
    auto model = makeModel();
    // Joining proves that the post has returned, so the zero below means the handling was queued,
    // not that the notice is still on its way.
    std::thread(notifyDatabaseUpdated).join();
    EXPECT_EQ(model->refreshGeneration, 0);
    platform::MainExecutor::shared().runPending();
    EXPECT_EQ(model->refreshGeneration, 1);
    settleRefreshes(*model);
}

TEST_F(ModelStartup, KeystrokesWithinTheDebounceGiveOnePassAfterTheLast)
{
    auto& executor = platform::MainExecutor::shared();
    auto model = makeModel();
    // The pass that follows set-up.
    ASSERT_TRUE(executor.pumpUntil([&] { return model->filterGeneration == 1; }, geminor::testing::kPatience));
    // The first pass must be over before typing starts, so that generation 2 can only come from
    // the keys.
    ASSERT_TRUE(settleFilter(*model));

    const auto start = std::chrono::steady_clock::now();
    auto lastKey = start;
    for (const char* typed : {"a", "ab", "abc", "abcd", "abcde"}) {
        model->currentSearchText.set(typed);
        // Taken after the text is set, so the measured wait can come out slightly shorter than the
        // real one.
        lastKey = std::chrono::steady_clock::now();
        // Pumping between keys gives a pass the chance to run too early. Four gaps of 20 ms put
        // the last key about 80 ms after the first.
        executor.pumpFor(0.02);
    }
    // On a slow machine the gaps could outlast the debounce and cause an extra pass; this tells
    // that case from a real failure.
    EXPECT_LT(lastKey - start, std::chrono::milliseconds(150)) << "the machine was too slow for the test";
    ASSERT_TRUE(executor.pumpUntil([&] { return model->filterGeneration == 2; }, geminor::testing::kPatience));
    const auto fired = std::chrono::steady_clock::now();
    // The bound is 10 ms below the 150 ms used above, which leaves room for timing error.
    EXPECT_GE(fired - lastKey, std::chrono::milliseconds(140));
    // Long enough for a second pass to show up, had an earlier key left one waiting.
    executor.pumpFor(0.3);
    EXPECT_EQ(model->filterGeneration, 2);
    ASSERT_TRUE(settleFilter(*model));
    EXPECT_EQ(model->publishedFilter->search, "abcde");
}

TEST_F(ModelStartup, SchemaLessDatabaseLeavesNoErrorAndFixedModeIsNotCurrent)
{
    auto model = makeModel();
    EXPECT_FALSE(model->lastErrorMessage.value().has_value());
    // A model built by the fixture doesn't become the shared current one, so code that looks it up
    // there finds null.
    EXPECT_EQ(GeminorModel::current(), nullptr);
    EXPECT_FALSE(model->isLoadingResults.value()) << "fixed-preferences mode loads nothing";
}

}  // namespace geminor::test
