#include "platform/DeadlineSemaphore.h"
#include "platform/SerialQueue.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using geminor::platform::DeadlineSemaphore;
using geminor::platform::SerialQueue;
using geminor::platform::WorkItem;

TEST(SerialQueue, RunsWorkInSubmissionOrder)
{
    SerialQueue queue("test.order");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i)
        queue.async([&seen, i] { seen.push_back(i); });
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueueDeathTest, SyncFromTheQueueItselfAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("test.self");
            queue.sync([&] { queue.sync([] {}); });
        },
        "from the queue itself would deadlock");
}

TEST(SerialQueue, SyncReturnsTheResultAndRunsOnTheQueue)
{
    SerialQueue queue("test.sync");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(SerialQueue::current(), nullptr);
    auto [value, current, named] = queue.sync([&] {
        return std::make_tuple(42, queue.isCurrent(), SerialQueue::current());
    });
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(current);
    EXPECT_EQ(named, &queue);
    std::string moved = queue.sync([] { return std::string(1000, 'x'); });
    EXPECT_EQ(moved.size(), 1000u);
}

TEST(SerialQueue, SyncWaitsForWorkQueuedBeforeIt)
{
    SerialQueue queue("test.sync-order");
    std::vector<int> seen;
    queue.async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen.push_back(1);
    });
    queue.sync([&] { seen.push_back(2); });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// Whether the work runs inline (idle queue) or on the queue's thread (busy
// queue), its exception reaches the caller of sync, and the queue serves on.
TEST(SerialQueue, WhatSyncWorkThrowsReachesTheCaller)
{
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy queue" : "idle queue");
        SerialQueue queue("test.sync-throw");
        if (busy)
            queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
        EXPECT_EQ(queue.sync([] { return 1; }), 1);
    }
}

TEST(SerialQueue, WorkSubmittedDuringASyncWaitsForIt)
{
    // A sync may run on its caller's thread; it still excludes every other
    // item of the queue, and what is submitted meanwhile runs after it.
    SerialQueue queue("test.sync-exclusive");
    std::atomic<bool> inSync{false};
    // Stays set once the sync began: a loaded machine may not run this thread
    // again before the sync has ended, and waiting for `inSync` would then never end.
    std::atomic<bool> syncStarted{false};
    std::atomic<bool> overlapped{false};
    std::vector<int> seen;
    std::thread caller([&] {
        queue.sync([&] {
            inSync = true;
            syncStarted = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            seen.push_back(1);
            inSync = false;
        });
    });
    while (!syncStarted)
        std::this_thread::yield();
    queue.async([&] {
        overlapped = overlapped || inSync;
        seen.push_back(2);
    });
    caller.join();
    queue.sync([] {});
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, WorkSubmittedDuringAnInlineSyncRunsWhenItEndsWithoutAnotherCall)
{
    // The end of a sync that ran on its caller's thread must hand the queue
    // back to its own thread when something was submitted meanwhile, even
    // though nobody calls the queue again.
    struct Case {
        const char* name;
        bool delayed;
    };
    for (const Case c : {Case{"async", false}, Case{"asyncAfter", true}}) {
        SCOPED_TRACE(c.name);
        SerialQueue queue("test.inline-handover");
        DeadlineSemaphore ran;
        queue.sync([&] {
            if (c.delayed)
                queue.asyncAfter(0.01, [&] { ran.signal(); });
            else
                queue.async([&] { ran.signal(); });
            // Time for the queue's thread to see the submission, find the
            // queue busy and wait again.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        });
        EXPECT_TRUE(ran.wait(5.0));
    }
}

TEST(SerialQueue, SyncFromAnotherQueueIsAllowed)
{
    SerialQueue outer("test.outer");
    SerialQueue inner("test.inner");
    int value = outer.sync([&] { return inner.sync([&] { return inner.isCurrent() && !outer.isCurrent() ? 7 : 0; }); });
    EXPECT_EQ(value, 7);
}

TEST(SerialQueue, KeepsOrderAcrossThreadsPerThread)
{
    SerialQueue queue("test.threads");
    std::vector<std::pair<int, int>> seen;  // only touched on the queue
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                queue.async([&seen, t, i] { seen.emplace_back(t, i); });
        });
    for (auto& thread : threads)
        thread.join();
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 800u);
    int next[4] = {0, 0, 0, 0};
    for (auto [t, i] : seen)
        EXPECT_EQ(i, next[t]++);
}

TEST(SerialQueue, AsyncAfterRunsByDueTimeNotBySubmission)
{
    SerialQueue queue("test.after");
    std::vector<std::string> seen;
    DeadlineSemaphore done;
    DeadlineSemaphore release;
    // Hold the queue so that a slow test thread cannot reorder the submissions.
    queue.async([&] { release.wait(geminor::testing::kPatience); });
    queue.asyncAfter(0.06, [&] {
        seen.push_back("late");
        done.signal();
    });
    queue.asyncAfter(0.02, [&] { seen.push_back("early"); });
    queue.async([&] { seen.push_back("now"); });
    release.signal();
    ASSERT_TRUE(done.wait(geminor::testing::kPatience));
    queue.sync([] {});
    EXPECT_EQ(seen, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(SerialQueue, CancelledWorkItemsDoNotRun)
{
    SerialQueue queue("test.cancel");
    std::vector<std::string> seen;
    DeadlineSemaphore done;

    auto delayed = queue.asyncAfter(0.02, [&] { seen.push_back("delayed"); });
    delayed->cancel();
    EXPECT_TRUE(delayed->isCancelled());

    // An item cancelled while it waits behind another one.
    DeadlineSemaphore release;
    queue.async([&] { release.wait(geminor::testing::kPatience); });
    auto queued = std::make_shared<WorkItem>([&] { seen.push_back("queued"); });
    queue.async(queued);
    queued->cancel();
    release.signal();

    // A later item due after the cancelled delayed one still runs.
    auto kept = std::make_shared<WorkItem>([&] {
        seen.push_back("kept");
        done.signal();
    });
    queue.asyncAfter(0.04, kept);
    ASSERT_TRUE(done.wait(geminor::testing::kPatience));
    queue.sync([] {});
    EXPECT_EQ(seen, (std::vector<std::string>{"kept"}));
}

TEST(SerialQueue, CancellingARunningItemLetsItFinishAndItCanSeeTheFlag)
{
    SerialQueue queue("test.cancel-running");
    DeadlineSemaphore started;
    DeadlineSemaphore cancelled;
    std::atomic<bool> sawCancel{false};
    std::shared_ptr<WorkItem> item;
    item = std::make_shared<WorkItem>([&] {
        started.signal();
        cancelled.wait(geminor::testing::kPatience);
        sawCancel = item->isCancelled();
    });
    queue.async(item);
    ASSERT_TRUE(started.wait(geminor::testing::kPatience));
    item->cancel();
    cancelled.signal();
    queue.sync([] {});
    EXPECT_TRUE(sawCancel.load());
}

TEST(SerialQueue, DestructorRunsSubmittedWorkButNotDelayedWork)
{
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.destroy");
        queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
        for (int i = 0; i < 10; ++i)
            queue.async([&] { ++ran; });
        queue.asyncAfter(60, [&] { ran += 1000; });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueueDeathTest, AssertCurrentAbortsOffTheQueueWithItsLabel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SerialQueue queue("test.assert");
    queue.sync([&] { queue.assertCurrent("on the queue"); });  // passes
    EXPECT_DEATH(queue.assertCurrent("updating the cache"), "updating the cache must run on queue \"test.assert\"");
}
