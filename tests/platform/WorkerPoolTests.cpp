/*
 * Checks how a pool of a fixed number of threads counts, runs, cancels and drains its tasks. The
 * pending count covers running tasks as well as queued ones, and waitUntilIdle() returns when it
 * reaches zero. Semaphores hold tasks at known points so that the counts can be checked without
 * relying on timing, and their waits have a limit, so a broken pool fails a test instead of
 * hanging it there.
 */
#include "platform/DeadlineSemaphore.h"
#include "platform/WorkerPool.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

using geminor::platform::DeadlineSemaphore;
using geminor::platform::WorkerPool;

namespace {

// Adds a task that, down to `depth`, adds `fanOut` children of its own.
void addTree(WorkerPool& pool, std::atomic<int>& ran, int depth, int fanOut)
{
    // The children are added while their parent is still running, so the pending count can't touch
    // zero between two levels of the tree.
    pool.add([&pool, &ran, depth, fanOut] {
        ++ran;
        if (depth == 0)
            return;
        for (int i = 0; i < fanOut; ++i)
            addTree(pool, ran, depth - 1, fanOut);
    });
}

}  // namespace

TEST(WorkerPool, WaitUntilIdleIncludesTasksAddedByTasks)
{
    struct Case {
        int width;
        int depth;
        int fanOut;
        int expected;
    };
    // The expected total sums fanOut to the power of each level from 0 to depth: depth 4 with
    // fan-out 3 gives 121, depth 10 with fan-out 1 gives 11.
    const Case cases[] = {
        {1, 0, 0, 1},
        {1, 4, 3, 1 + 3 + 9 + 27 + 81},
        {4, 4, 3, 1 + 3 + 9 + 27 + 81},
        {8, 10, 1, 11},  // a chain: the queue is empty whenever a link runs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " depth " << c.depth << " fan-out " << c.fanOut);
        WorkerPool pool("test.tree", c.width);
        std::atomic<int> ran{0};
        addTree(pool, ran, c.depth, c.fanOut);
        pool.waitUntilIdle();
        EXPECT_EQ(ran.load(), c.expected);
        EXPECT_EQ(pool.pendingCount(), 0u);
    }
}

TEST(WorkerPool, WaitUntilIdleWaitsForATaskThatAddsWorkAfterAPause)
{
    WorkerPool pool("test.late", 2);
    DeadlineSemaphore release;
    std::atomic<bool> childRan{false};
    pool.add([&] {
        release.wait(geminor::testing::kPatience);  // the queue stays empty while this task runs
        pool.add([&] { childRan = true; });
    });
    // The task may not have reached its wait yet; the semaphore keeps the signal until it does.
    release.signal();
    pool.waitUntilIdle();
    EXPECT_TRUE(childRan.load());
}

TEST(WorkerPool, WaitUntilIdleReturnsAtOnceWhenNothingWasAdded)
{
    WorkerPool pool("test.empty", 3);
    pool.waitUntilIdle();
    EXPECT_EQ(pool.pendingCount(), 0u);
}

TEST(WorkerPool, NeverRunsMoreTasksAtOnceThanItsWidth)
{
    for (int width : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        WorkerPool pool("test.width", width);
        std::atomic<int> active{0};
        std::atomic<int> peak{0};
        DeadlineSemaphore started;
        DeadlineSemaphore release;
        for (int i = 0; i < width * 4; ++i)
            pool.add([&] {
                int now = ++active;
                int seen = peak.load();
                // Raises the peak to `now` unless another task has stored a higher one. A failed
                // exchange reloads `seen`, so the loop ends as soon as the stored peak is at least
                // `now`.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                started.signal();
                release.wait(geminor::testing::kPatience);
                --active;
            });
        // Exactly `width` tasks start; the rest wait for a free thread.
        for (int i = 0; i < width; ++i)
            ASSERT_TRUE(started.wait(geminor::testing::kPatience));
        // No task can have finished, since none has been released: for width 3 that makes 3
        // running plus 9 queued, 12 in all.
        EXPECT_EQ(pool.pendingCount(), static_cast<std::size_t>(width * 4));
        // One signal per task, including those that haven't started, as each of them will wait on
        // `release` in its turn.
        for (int i = 0; i < width * 4; ++i)
            release.signal();
        pool.waitUntilIdle();
        EXPECT_EQ(peak.load(), width);
    }
}

TEST(WorkerPool, CancelPendingDropsUnstartedTasksAndLetsRunningOnesFinish)
{
    // With a single thread, the first task blocks the pool and whatever is added after it stays
    // queued.
    WorkerPool pool("test.cancel", 1);
    DeadlineSemaphore started;
    DeadlineSemaphore release;
    std::atomic<int> ran{0};
    pool.add([&] {
        started.signal();
        release.wait(geminor::testing::kPatience);
        ++ran;
    });
    ASSERT_TRUE(started.wait(geminor::testing::kPatience));
    // Steps of 100 make a dropped task that ran after all stand out from the running task's 1.
    for (int i = 0; i < 10; ++i)
        pool.add([&] { ran += 100; });
    EXPECT_EQ(pool.pendingCount(), 11u);

    pool.cancelPending();
    EXPECT_EQ(pool.pendingCount(), 1u);  // the running task is still unfinished
    release.signal();
    pool.waitUntilIdle();
    EXPECT_EQ(ran.load(), 1);

    // The pool stays usable after a cancel.
    pool.add([&] { ran += 10; });
    pool.waitUntilIdle();
    EXPECT_EQ(ran.load(), 11);
}

TEST(WorkerPool, CancelPendingWhileIdleReleasesWaiters)
{
    WorkerPool pool("test.cancel-idle", 2);
    // There is nothing to drop here, so the count must stay at zero and the wait below must
    // return.
    pool.cancelPending();
    pool.waitUntilIdle();
    EXPECT_EQ(pool.pendingCount(), 0u);
}

TEST(WorkerPool, DestructorDropsUnstartedTasksAndWaitsForRunningOnes)
{
    // The counter and both semaphores are declared outside the block because the tasks use them
    // until the pool's destructor has returned.
    std::atomic<int> ran{0};
    DeadlineSemaphore started;
    DeadlineSemaphore added;
    {
        WorkerPool pool("test.destroy", 1);
        pool.add([&] {
            started.signal();
            // Holds the task until all five others are queued; otherwise the loop below could see
            // a count of 1 too early.
            added.wait(geminor::testing::kPatience);
            // Only the destructor empties the queue here: wait until it has.
            for (int i = 0; i < 5000 && pool.pendingCount() > 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ran;
        });
        ASSERT_TRUE(started.wait(geminor::testing::kPatience));
        for (int i = 0; i < 5; ++i)
            pool.add([&] { ran += 100; });
        added.signal();
    }
    // 1 means that the destructor waited for the running task; a queued one that ran would have
    // added 100.
    EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, DestructorEndsAChainOfTasksThatKeepAddingTasks)
{
    std::atomic<int> ran{0};
    DeadlineSemaphore started;
    // Held by pointer so that the test chooses the moment of destruction, while `link` and `ran`,
    // which the tasks refer to, are still alive.
    auto* pool = new WorkerPool("test.endless", 2);
    std::function<void()> link = [&] {
        if (++ran == 1)
            started.signal();
        // This can be reached while the destructor is already at work, so add() must accept the
        // call then without keeping the pool going.
        pool->add(link);
    };
    pool->add(link);
    ASSERT_TRUE(started.wait(geminor::testing::kPatience));
    delete pool;  // must return although every task adds another
    EXPECT_GT(ran.load(), 0);
}
