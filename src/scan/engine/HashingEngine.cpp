#include "scan/engine/HashingEngine.h"

#include "foundation/LogManager.h"
#include "platform/FileIO.h"
#include "platform/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace geminor {

namespace {

// Without a network-storage layer no agent can answer: the share counts as
// failed and its files are recorded without a hash.
HashingEngine::AgentResult agentUnavailable(const HashingEngine::AgentRequest& request)
{
    for (std::size_t i = 0; i < request.files.size(); ++i)
        request.record(i, std::nullopt, std::nullopt);
    return {std::string("NAS helper is not available"), {}};
}

struct ShareGroup {
    RemoteScanSource source;  // of the first candidate seen with this root
    std::vector<std::size_t> members;
};

// Hashes the candidates `indexes` on a pool of `width` threads and waits for
// all of them. Each thread takes the next file in order as it becomes free:
// one task per thread rather than one per file, so that a file costs no
// queueing and no wake-up of its own.
void hashOnThisMachine(const std::vector<std::size_t>& indexes, std::int64_t width,
    const std::function<bool()>& isCancelled,
    const std::function<std::optional<platform::DigestValue>(std::size_t)>& hashLocally,
    const std::function<void(std::size_t, std::optional<platform::DigestValue>, std::optional<FileStamp>)>& record)
{
    const auto threads = static_cast<int>(std::min<std::int64_t>(width, INT_MAX));
    platform::WorkerPool pool("app.norvale.geminor.hashing", threads);
    std::atomic<std::size_t> next{0};
    const auto tasks = std::min(indexes.size(), static_cast<std::size_t>(pool.width()));
    for (std::size_t task = 0; task < tasks; ++task) {
        pool.add([&] {
            for (auto at = next.fetch_add(1); at < indexes.size(); at = next.fetch_add(1)) {
                if (isCancelled())
                    return;  // the files not yet started stay unrecorded
                const auto index = indexes[at];
                auto hash = hashLocally(index);
                record(index, std::move(hash), std::nullopt);
            }
        });
    }
    pool.waitUntilIdle();
}

}  // namespace

HashingEngine::AgentResult HashingEngine::callAgentPath(const AgentRequest& request) const
{
    return agentPath_ ? agentPath_(request) : agentUnavailable(request);
}

HashingEngine::RemoteRoots HashingEngine::remoteRoots(const std::vector<RemoteScanSource>& sources)
{
    RemoteRoots roots;
    roots.reserve(sources.size());
    for (const auto& source : sources) {
        roots.emplace_back(platform::realPath(source.localMountRoot).value_or(source.localMountRoot) + "/", source);
    }
    return roots;
}

std::optional<RemoteHashTarget> HashingEngine::remoteTarget(const std::string& path,
    std::optional<FileStamp> expected, std::optional<std::uint64_t> expectedSize, const RemoteRoots& roots)
{
    for (const auto& [prefix, source] : roots) {
        if (path.starts_with(prefix))
            return RemoteHashTarget{source, path.substr(prefix.size()), expected, expectedSize};
    }
    return std::nullopt;
}

HashingEngine::FailedShares HashingEngine::run(const Call& call) const
{
    if (call.count == 0)
        return {};

    // Partition: local files, and share groups keyed by the exact share root.
    std::vector<std::size_t> local;
    std::map<std::string, ShareGroup> groups;
    for (std::size_t i = 0; i < call.count; ++i) {
        const auto* remote = call.remote(i);
        if (!remote) {
            local.push_back(i);
            continue;
        }
        auto [group, created] = groups.try_emplace(remote->source.localMountRoot);
        if (created)
            group->second.source = remote->source;
        group->second.members.push_back(i);
    }

    std::mutex engineLock;  // guards the two lists below until the share threads are joined
    FailedShares failedShares;
    std::vector<std::size_t> refused;

    std::vector<std::thread> shareThreads;
    for (const auto& [root, group] : groups) {
        if (call.skipShares && call.skipShares->contains(root)) {
            for (auto index : group.members)
                call.record(index, std::nullopt, std::nullopt);
            continue;
        }
        shareThreads.emplace_back([this, &call, &engineLock, &failedShares, &refused, &root, &group] {
            AgentRequest request;
            request.client = group.source.client;
            request.localMountRoot = root;
            request.files.reserve(group.members.size());
            for (auto index : group.members)
                request.files.push_back(AgentFile{call.path(index), call.remote(index)});
            request.kind = call.kind;
            request.sampleCount = call.sampleCount;
            request.workers = call.nasHelperHashWorkers;
            request.hashRefusedOverSMB = call.hashRefusedOverSMB;
            request.isCancelled = call.isCancelled;
            request.record = [&call, &group](std::size_t position, std::optional<platform::DigestValue> hash,
                                 std::optional<FileStamp> stamp) {
                call.record(group.members.at(position), std::move(hash), std::move(stamp));
            };
            AgentResult result = callAgentPath(request);

            std::lock_guard lock(engineLock);
            if (result.reason)
                failedShares.emplace_back(root, *result.reason);
            for (auto position : result.handedBack)
                refused.push_back(group.members.at(position));
        });
    }

    if (!local.empty())
        hashOnThisMachine(local, call.hashWorkers, call.isCancelled, call.hashLocally, call.record);

    for (auto& thread : shareThreads)
        thread.join();

    if (!refused.empty()) {
        LogManager::info("Hashing over SMB " + std::to_string(refused.size()) +
                         " file(s) the NAS helper couldn't match to its own (" +
                         std::string(hashKindName(call.kind)) + ")");
        hashOnThisMachine(refused, call.hashWorkers, call.isCancelled, call.hashLocally, call.record);
    }
    return failedShares;
}

}  // namespace geminor
