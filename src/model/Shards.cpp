/*
 * Sizes a pass by its item count and runs its shards on short-lived threads, holding the first
 * exception caught until all are joined.
 */
#include "model/Shards.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace geminor {

std::size_t shardCountFor(std::size_t items, std::size_t perShard)
{
    // hardware_concurrency may return 0, which would put the clamp's upper bound below its lower.
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    // Rounds down: 25,000 items at 10,000 a shard want 2.
    const std::size_t wanted = perShard == 0 ? 1 : items / perShard;
    return std::clamp<std::size_t>(wanted, 1, std::min<std::size_t>(4, processors));
}

void runShards(std::size_t shards, const std::function<void(std::size_t)>& work)
{
    if (shards <= 1) {
        work(0);
        return;
    }
    std::mutex mutex;
    std::exception_ptr failure;
    auto guarded = [&](std::size_t shard) {
        try {
            work(shard);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(shards - 1);
    for (std::size_t shard = 1; shard < shards; ++shard) {
        try {
            threads.emplace_back(guarded, shard);
        } catch (...) {
            guarded(shard);  // no thread to spare: this one takes the shard
        }
    }
    // Guarded too: an exception leaving here would destroy joinable threads and end the process.
    guarded(0);
    for (auto& thread : threads)
        thread.join();
    // After the joins no thread writes `failure`, so this needs no lock.
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace geminor
