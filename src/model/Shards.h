#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace geminor {

// A pass over many items split across a few threads of its own, for the
// model's background work that walks every set or every path at once.

// How many shards a pass over `items` items is worth: 1 below `perShard`
// items a shard, at most 4 and never more than the machine's processors.
std::size_t shardCountFor(std::size_t items, std::size_t perShard);

// Runs work(0) … work(shards − 1) at once, work(0) on the calling thread,
// and returns when all of them have ended. An exception thrown by one is
// thrown again here once all have ended. A shard that gets no thread of its
// own runs on the calling thread before work(0): work(0) may wait for what
// the others make, no other shard for another.
void runShards(std::size_t shards, const std::function<void(std::size_t)>& work);

// The part [begin, end) of `items` items that shard `shard` of `shards` takes.
struct ShardRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};
inline ShardRange shardRange(std::size_t items, std::size_t shard, std::size_t shards)
{
    auto start = [&](std::size_t at) { return items / shards * at + std::min(at, items % shards); };
    return {start(shard), start(shard + 1)};
}

// Calls work(shard, i) for every i below `items`, each shard of `shards`
// taking one range of them.
template <typename Work>
void forEachInShards(std::size_t shards, std::size_t items, Work&& work)
{
    runShards(shards, [&](std::size_t shard) {
        const auto range = shardRange(items, shard, shards);
        for (auto i = range.begin; i < range.end; ++i)
            work(shard, i);
    });
}

}  // namespace geminor
