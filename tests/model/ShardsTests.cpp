/*
 * Checks how work is split into contiguous ranges and how those ranges are run on several threads.
 * The first test walks the ranges in order and bounds the number of shards; the second makes the
 * shards meet, then lets one fail.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/Shards.h"

namespace geminor::test {

TEST(Shards, RangesCoverEveryItemOnce)
{
    struct Case {
        std::size_t items;
        std::size_t shards;
    };
    // With 3 items in 4 shards at least one range is empty, which is why begin may equal end.
    for (const auto& c : std::vector<Case>{{0, 1}, {1, 1}, {5, 4}, {3, 4}, {100'003, 4}, {7, 3}}) {
        SCOPED_TRACE(std::to_string(c.items) + " items in " + std::to_string(c.shards));
        std::size_t next = 0;
        for (std::size_t shard = 0; shard < c.shards; ++shard) {
            const auto range = shardRange(c.items, shard, c.shards);
            EXPECT_EQ(range.begin, next);
            EXPECT_LE(range.begin, range.end);
            next = range.end;
        }
        EXPECT_EQ(next, c.items);
    }
    EXPECT_EQ(shardCountFor(10, 20'000), 1u);
    EXPECT_EQ(shardCountFor(0, 0), 1u);
    // The count is capped at four and by the hardware; the standard library may report 0 threads,
    // hence the minimum of 1.
    EXPECT_LE(shardCountFor(10'000'000, 20'000), 4u);
    EXPECT_LE(shardCountFor(10'000'000, 20'000), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Shards, EachShardRunsOnceAndAFailureReachesTheCaller)
{
    std::mutex mutex;
    // A multiset, so that a shard run twice would show.
    std::multiset<std::size_t> ran;
    std::set<std::thread::id> threads;
    std::atomic<int> arrived{0};
    runShards(4, [&](std::size_t shard) {
        {
            std::lock_guard lock(mutex);
            ran.insert(shard);
            threads.insert(std::this_thread::get_id());
        }
        // Every shard stays until all have started, so that no thread's
        // identifier is handed on to a later one.
        ++arrived;
        // The deadline turns a missing shard into a failed expectation instead of an endless wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    });
    EXPECT_EQ(ran, (std::multiset<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(threads.size(), 4u);
    // The calling thread takes one shard itself, so four shards need three further threads.
    EXPECT_TRUE(threads.contains(std::this_thread::get_id()));

    std::atomic<int> finished{0};
    EXPECT_THROW(runShards(3,
                           [&](std::size_t shard) {
                               if (shard == 2)
                                   throw std::runtime_error("shard failed");
                               ++finished;
                           }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 2);  // the others ran to their end before the failure was thrown
}

}  // namespace geminor::test
