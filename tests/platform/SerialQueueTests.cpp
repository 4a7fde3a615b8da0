#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <vector>

using geminor::platform::SerialQueue;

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
