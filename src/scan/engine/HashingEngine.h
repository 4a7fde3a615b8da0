#pragma once

#include "platform/DigestValue.h"
#include "scan/engine/HashCandidate.h"
#include "scan/database/FileStamp.h"
#include "scan/database/HashKind.h"
#include "scan/engine/RemoteHashTarget.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace geminor {

// Runs one hashing step over many files: files on a share whose NAS agent is
// connected go to that agent, one group per share, while the other files are
// hashed on a local worker pool. It holds only the agent path it was made
// with, so one engine may run any number of calls at once.
class HashingEngine {
public:

    // (share root, reason) for each share whose agent failed during a call.
    using FailedShares = std::vector<std::pair<std::string, std::string>>;
    // (prefix ending in "/", its source), as remoteRoots() builds them.
    using RemoteRoots = std::vector<std::pair<std::string, RemoteScanSource>>;

    template <class C>
    using HashLocally = std::function<std::optional<platform::DigestValue>(const C&)>;
    template <class C>
    using Record = std::function<void(const C&, std::optional<platform::DigestValue> hash, std::optional<FileStamp> stamp)>;

    // One file hashed through its agent on its own.
    struct One {
        std::string path;
        std::optional<RemoteHashTarget> remote;
    };

    // One file of an agent request: its path on this machine and its place on
    // the share, both held by the caller until the request returns, so that
    // a share's request copies none of its files' texts.
    struct AgentFile {
        std::string_view path;
        const RemoteHashTarget* remote = nullptr;
    };

    // One share's files as the agent path receives them. `record` takes the
    // position of a file in `files`; it is safe to call from any thread.
    struct AgentRequest {
        std::shared_ptr<NASHelperClient> client;
        std::string localMountRoot;
        std::vector<AgentFile> files;  // in the caller's order, all with a target on this share
        HashKind kind = HashKind::md5;
        std::int64_t sampleCount = 0;
        std::int64_t workers = 1;
        bool hashRefusedOverSMB = false;
        std::function<bool()> isCancelled;
        std::function<void(std::size_t position, std::optional<platform::DigestValue> hash, std::optional<FileStamp> stamp)> record;
    };
    // The agent path's answer: a reason when the agent failed, and the
    // positions of the refused files it hands back to be hashed here.
    struct AgentResult {
        std::optional<std::string> reason;
        std::vector<std::size_t> handedBack;
    };
    // Hashes one share's files through its agent and records the results
    // itself. Called on a thread of its own, concurrently for several shares.
    using AgentPath = std::function<AgentResult(const AgentRequest&)>;

    // An engine whose shares go to `agentPath` (the network-storage layer
    // supplies it). Without one, every share fails and its files are
    // recorded without a hash.
    HashingEngine() = default;
    explicit HashingEngine(AgentPath agentPath) : agentPath_(std::move(agentPath)) {}

    // One entry per source, in order: the real path of its mount point (the
    // mount point itself when that cannot be resolved) followed by "/".
    static RemoteRoots remoteRoots(const std::vector<RemoteScanSource>& sources);
    // The target of the first root whose prefix `path` starts with; none when
    // no root matches, and the file is then hashed on this machine.
    static std::optional<RemoteHashTarget> remoteTarget(const std::string& path,
        std::optional<FileStamp> expected, std::optional<std::uint64_t> expectedSize,
        const RemoteRoots& roots);

    // Hashes every file once and hands each result to `record`, from worker
    // threads, several at a time. Blocks until all work has finished and
    // returns the shares whose agent failed in this call, in the order they
    // finished. Files of shares in `skipShares` are recorded without a hash.
    // After `isCancelled` turns true, files not yet started are not recorded;
    // an empty `isCancelled` never turns true.
    template <HashCandidate C>
    FailedShares hashFiles(const std::vector<C>& files, HashKind kind, std::int64_t sampleCount,
        std::int64_t hashWorkers, std::int64_t nasHelperHashWorkers, const std::set<std::string>& skipShares,
        bool hashRefusedOverSMB, const std::function<bool()>& isCancelled, const HashLocally<C>& hashLocally,
        const Record<C>& record) const
    {
        Call call;
        call.count = files.size();
        call.path = [&](std::size_t i) -> const std::string& { return files[i].path; };
        call.remote = [&](std::size_t i) { return remoteTargetOf(files[i].remote); };
        call.kind = kind;
        call.sampleCount = sampleCount;
        call.hashWorkers = hashWorkers;
        call.nasHelperHashWorkers = nasHelperHashWorkers;
        call.skipShares = &skipShares;
        call.hashRefusedOverSMB = hashRefusedOverSMB;
        call.isCancelled = orNeverCancelled(isCancelled);
        call.hashLocally = [&](std::size_t i) { return hashLocally(files[i]); };
        call.record = [&](std::size_t i, std::optional<platform::DigestValue> hash, std::optional<FileStamp> stamp) {
            record(files[i], std::move(hash), std::move(stamp));
        };
        return run(call);
    }

    // Hands one share's files to its agent; returns the agent's failure reason
    // and the refused files it handed back to be hashed here.
    template <HashCandidate C>
    std::pair<std::optional<std::string>, std::vector<C>> hashThroughHelper(const std::vector<C>& files,
        std::shared_ptr<NASHelperClient> client, std::string localMountRoot, HashKind kind, std::int64_t sampleCount,
        std::int64_t workers, bool hashRefusedOverSMB, const std::function<bool()>& isCancelled,
        const Record<C>& record) const
    {
        AgentRequest request;
        request.client = std::move(client);
        request.localMountRoot = std::move(localMountRoot);
        request.files.reserve(files.size());
        for (const auto& file : files) {
            const auto* target = remoteTargetOf(file.remote);
            request.files.push_back(AgentFile{file.path, target});
        }
        request.kind = kind;
        request.sampleCount = sampleCount;
        request.workers = workers;
        request.hashRefusedOverSMB = hashRefusedOverSMB;
        request.isCancelled = orNeverCancelled(isCancelled);
        request.record = [&](std::size_t i, std::optional<platform::DigestValue> hash, std::optional<FileStamp> stamp) {
            record(files[i], std::move(hash), std::move(stamp));
        };
        AgentResult result = callAgentPath(request);
        std::vector<C> handedBack;
        for (auto i : result.handedBack)
            handedBack.push_back(files[i]);
        return {std::move(result.reason), std::move(handedBack)};
    }

private:
    // One call of hashFiles with the candidates reached by index, so that the
    // engine itself is compiled once for every candidate type.
    struct Call {
        std::size_t count = 0;
        std::function<const std::string&(std::size_t)> path;
        std::function<const RemoteHashTarget*(std::size_t)> remote;  // null: hashed on this machine
        HashKind kind = HashKind::md5;
        std::int64_t sampleCount = 0;
        std::int64_t hashWorkers = 1;
        std::int64_t nasHelperHashWorkers = 1;
        const std::set<std::string>* skipShares = nullptr;
        bool hashRefusedOverSMB = false;
        std::function<bool()> isCancelled;
        std::function<std::optional<platform::DigestValue>(std::size_t)> hashLocally;
        std::function<void(std::size_t, std::optional<platform::DigestValue>, std::optional<FileStamp>)> record;
    };

    FailedShares run(const Call& call) const;
    static std::function<bool()> orNeverCancelled(const std::function<bool()>& isCancelled)
    {
        return isCancelled ? isCancelled : [] { return false; };
    }
    AgentResult callAgentPath(const AgentRequest& request) const;

    AgentPath agentPath_;
};

}  // namespace geminor
