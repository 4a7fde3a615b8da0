/*
 * Tests the shared MainExecutor by posting work that appends to a list or counter, pumping it on
 * the test thread and checking what ran and in which order. Nothing runs until runPending,
 * pumpUntil or pumpFor is called, so a test can look at the queue between posting and pumping. The
 * executor is one instance for the whole process; the fixture therefore binds it to the current
 * thread and empties it before each test, and empties it again afterwards.
 */
#include "platform/MainExecutor.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using geminor::platform::MainExecutor;

namespace {

// Every test starts and ends with an empty executor bound to the test thread.
class MainExecutorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        executor.discardAll();
        executor.bindToCurrentThread();
    }
    void TearDown() override
    {
        // Handlers capture locals of a test that has already returned, so none may stay on the
        // shared executor for the next test.
        executor.setWakeHandler(nullptr);
        executor.setRunTimeObserver(nullptr);
        executor.discardAll();
    }

    MainExecutor& executor = MainExecutor::shared();
    std::vector<std::string> seen;
};

}  // namespace

TEST_F(MainExecutorTest, PostedWorkRunsOnlyWhenPumpedInOrder)
{
    executor.post([&] { seen.push_back("a"); });
    executor.post([&] {
        seen.push_back("b");
        executor.post([&] { seen.push_back("posted by b"); });
    });
    executor.post([&] { seen.push_back("c"); });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(executor.pendingCount(), 3u);

    // Work posted during the pass runs in the same pass, but behind what was already queued: b's
    // item comes after c, which makes four.
    EXPECT_EQ(executor.runPending(), 4);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "posted by b"}));
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_EQ(executor.runPending(), 0);
}

TEST_F(MainExecutorTest, WorkPostedFromOtherThreadsRunsOnTheMainThread)
{
    EXPECT_TRUE(executor.isMainThread());
    std::atomic<bool> workerThinksMain{true};
    std::atomic<int> ranOnMain{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            workerThinksMain = executor.isMainThread();
            // An item on the wrong thread adds 100, so the total can no longer come to 4. Three
            // right and one wrong would give 103.
            executor.post([&] { ranOnMain += executor.isMainThread() ? 1 : 100; });
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(workerThinksMain.load());
    EXPECT_TRUE(executor.pumpUntil([&] { return ranOnMain.load() == 4; }, geminor::testing::kPatience));
}

TEST_F(MainExecutorTest, DelayedWorkRunsByDueTimeAfterItsDelay)
{
    // Posted in the reverse of the expected order, so only sorting by due time can give the right
    // result.
    executor.postAfter(0.05, [&] { seen.push_back("late"); });
    executor.postAfter(0.01, [&] { seen.push_back("early"); });
    executor.post([&] { seen.push_back("now"); });
    EXPECT_EQ(executor.pendingCount(), 3u);
    // The largest time point stands for having no delayed work, and the deadline returns to it
    // once the last delayed item has run.
    EXPECT_NE(executor.nextDeadline(), MainExecutor::Clock::time_point::max());

    EXPECT_TRUE(executor.pumpUntil([&] { return seen.size() == 3; }, geminor::testing::kPatience));
    EXPECT_EQ(seen, (std::vector<std::string>{"now", "early", "late"}));
    EXPECT_EQ(executor.nextDeadline(), MainExecutor::Clock::time_point::max());
}

TEST_F(MainExecutorTest, DelayedWorkDoesNotRunBeforeItIsDue)
{
    executor.postAfter(60, [&] { seen.push_back("much later"); });
    // runPending does not wait for delayed work; the item stays counted as pending.
    EXPECT_EQ(executor.runPending(), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(executor.pendingCount(), 1u);
}

TEST_F(MainExecutorTest, CancelDropsDelayedWork)
{
    auto dropped = executor.postAfter(0.01, [&] { seen.push_back("dropped"); });
    auto kept = executor.postAfter(0.02, [&] { seen.push_back("kept"); });
    executor.cancel(dropped);
    executor.cancel(dropped);      // twice is harmless
    executor.cancel(kept + 1000);  // so is an unknown token
    EXPECT_EQ(executor.pendingCount(), 1u);
    EXPECT_TRUE(executor.pumpUntil([&] { return !seen.empty(); }, geminor::testing::kPatience));
    executor.cancel(kept);  // after it ran: no effect
    EXPECT_EQ(seen, (std::vector<std::string>{"kept"}));
}

TEST_F(MainExecutorTest, CancelDropsWorkThatIsDueButHasNotRunYet)
{
    // Both items fall due before the pump; the first cancels the second, as a
    // debouncer does when a new event arrives while its timer is due.
    MainExecutor::Token second = 0;
    executor.postAfter(0, [&] {
        seen.push_back("first");
        executor.cancel(second);
    });
    second = executor.postAfter(0, [&] { seen.push_back("second"); });
    // Makes sure that both are due when the pass starts, so the cancel has to reach an item that
    // is already due.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    executor.runPending();
    EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST_F(MainExecutorTest, PumpUntilGivesUpAfterItsTimeout)
{
    EXPECT_FALSE(executor.pumpUntil([] { return false; }, 0.02));
    // The condition is tested even with no time allowed, so one that already holds succeeds.
    EXPECT_TRUE(executor.pumpUntil([] { return true; }, 0));
}

TEST_F(MainExecutorTest, WakeHandlerHearsOfNewWork)
{
    std::atomic<int> wakes{0};
    executor.setWakeHandler([&] { ++wakes; });
    // Installing the handler may itself cause a wake, so only the difference counts: one for post,
    // one for postAfter and one for the post from another thread.
    int afterInstall = wakes.load();
    executor.post([] {});
    executor.postAfter(1, [] {});
    std::thread([&] { executor.post([] {}); }).join();
    EXPECT_EQ(wakes.load() - afterInstall, 3);
}

TEST_F(MainExecutorTest, DiscardAllDropsEverything)
{
    executor.post([&] { seen.push_back("now"); });
    executor.postAfter(0, [&] { seen.push_back("delayed"); });
    executor.discardAll();
    EXPECT_EQ(executor.pendingCount(), 0u);
    // Pumps past the zero delay, so a delayed item that had survived would get its chance to run.
    executor.pumpFor(0.01);
    EXPECT_TRUE(seen.empty());
}

TEST_F(MainExecutorTest, RunTimeObserverHearsEachItemsTimeUntilRemoved)
{
    std::vector<MainExecutor::Clock::duration> times;
    executor.setRunTimeObserver([&](MainExecutor::Clock::duration time) { times.push_back(time); });
    executor.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    executor.post([&] { seen.push_back("quick"); });
    executor.postAfter(0, [&] {
        // Removing the observer from inside an item still reports that item.
        executor.setRunTimeObserver(nullptr);
    });
    EXPECT_EQ(executor.runPending(), 3);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[0], std::chrono::milliseconds(30));
    // Each item is timed by itself: the quick one does not include the 30 milliseconds of the one
    // before it.
    EXPECT_LT(times[1], times[0]);

    executor.post([&] { seen.push_back("untimed"); });
    // Items still run and are counted without an observer; only the list of times stops growing.
    EXPECT_EQ(executor.runPending(), 1);
    EXPECT_EQ(times.size(), 3u);
}
