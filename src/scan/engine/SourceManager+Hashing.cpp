// Hashing one file inside a hashing stage, and taking its result in.

#include "scan/engine/ScanStages.h"

#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "foundation/HelperAvailability.h"
#include "foundation/XPCService.h"

#include <cmath>

namespace geminor::SourceManager {

namespace {

// How long a whole-file digest through the privileged helper may take.
constexpr double helperDigestTimeout = 120.0;

// The helper's digest of a file this process could not read; none when the
// helper cannot be reached (XPCService has logged why), times out or reports
// failure (its message is not needed: the stage counts the file as an error).
std::optional<platform::DigestValue> helperDigest(const HelperResult<protocol::DigestReply>& result)
{
    if (replySucceeded(result))
        return platform::DigestValue::fromHex(result->hash);
    return std::nullopt;
}

// Counts one result of a stage under its lock (a missing hash as an error,
// otherwise `store` keeps what it needs) and posts progress when due.
template <class Result, class Store>
void countStageResult(StageState<Result>& state, const char* phase, const std::optional<platform::DigestValue>& hash,
                      Store&& store)
{
    std::int64_t done = 0;
    {
        std::lock_guard lock(state.lock);
        done = ++state.processed;
        if (!hash)
            ++state.errors;
        else
            store(*hash);
    }
    const auto total = static_cast<std::int64_t>(state.fileCount);
    if (done == total || (done % progressStep == 0 && state.pacer.due()))
        postProgress(state.progress, phase, done, total);
}

}  // namespace

ScanSettings scanSettings(const AppSettings::Preferences& preferences)
{
    ScanSettings settings;
    const auto kilobytes = static_cast<std::uint64_t>(preferences.effectiveFullHashThresholdKB());
    settings.smallFileLimit = kilobytes > UINT64_MAX / 1024 ? UINT64_MAX : kilobytes * 1024;
    settings.fullHashKind = preferences.hashVerification == AppSettings::HashVerification::sha256 ? HashKind::sha256
                                                                                                  : HashKind::md5;
    settings.sampleCount = preferences.effectiveSamplePoints();
    return settings;
}

std::optional<platform::DigestValue> hashWithMethod(HashKind kind, const std::string& path, std::uint64_t fileSize,
                                                    bool privileged, std::int64_t sampleCount)
{
    switch (kind) {
    case HashKind::head:
        return headHashMD5(path, fileSize);
    case HashKind::tail:
        return tailHashMD5(path, fileSize);
    case HashKind::middle:
        return FileOperations::contentHash(path, fileSize, privileged, sampleCount);
    case HashKind::md5:
        if (auto hash = FileServices::calculateFullMD5(path))
            return hash;
        if (!privileged || !isHelperAvailable.load())
            return std::nullopt;
        return helperDigest(XPCService::calculateFullMD5(path, helperDigestTimeout));
    case HashKind::sha256:
        if (auto hash = FileServices::calculateFullSHA256(path))
            return hash;
        if (!privileged || !isHelperAvailable.load())
            return std::nullopt;
        return helperDigest(XPCService::calculateFullSHA256(path, helperDigestTimeout));
    }
    return std::nullopt;
}

bool changedSinceRecorded(const DiscoveredFile& candidate, const std::optional<FileStamp>& stamp,
                          const std::unordered_set<std::string>* pulledNASRecords)
{
    if (!pulledNASRecords || !pulledNASRecords->contains(candidate.path))
        return false;
    if (!stamp)
        return true;
    // A time that is not a number compares false here and so counts as changed.
    return !(std::fabs(stamp->mtime - candidate.modificationDate.timeIntervalSince1970()) < 1.0);
}

// True, and counted, when a NAS record pulled into hashing has changed since
// it was recorded; such a file gets no result from this stage.
template <class Result>
bool leaveChangedRecord(StageState<Result>& state, const DiscoveredFile& candidate,
                        const std::optional<FileStamp>& stamp)
{
    if (!changedSinceRecorded(candidate, stamp, state.pulledNASRecords))
        return false;
    if (state.nasRecordsChanged)
        ++*state.nasRecordsChanged;
    return true;
}

void storeSmallResult(StageState<HashedFile>& state, const DiscoveredFile& candidate,
                      const std::optional<platform::DigestValue>& hash, const std::optional<FileStamp>& stamp)
{
    countStageResult(state, "Hashing (small)", hash, [&](const platform::DigestValue& digest) {
        if (leaveChangedRecord(state, candidate, stamp))
            return;
        if (state.hashed)
            ++*state.hashed;
        HashedFile file{candidate};
        if (state.kind == HashKind::sha256)
            file.hashes.sha256 = digest;
        else
            file.hashes.md5 = digest;
        if (stamp)
            file.verifyStamp = stamp;
        else if (candidate.inode != 0)
            file.verifyStamp = stampOf(candidate);
        state.results.push_back(std::move(file));
    });
}

void storeHeadResult(StageState<StagedFile>& state, const DiscoveredFile& candidate,
                     const std::optional<platform::DigestValue>& hash, const std::optional<FileStamp>& stamp)
{
    countStageResult(state, "Head check", hash, [&](const platform::DigestValue& digest) {
        if (leaveChangedRecord(state, candidate, stamp))
            return;
        StagedFile file{candidate};
        file.stageHashes.head = digest;
        // A pulled record's later requests must find the file the agent
        // just hashed, not merely one of the recorded size.
        if (file.remote && state.pulledNASRecords && state.pulledNASRecords->contains(candidate.path)) {
            file.remote->expected = stamp;
            file.remote->expectedSize.reset();
        }
        state.results.push_back(std::move(file));
    });
}

void storeTailResult(StageState<StagedFile>& state, const StagedFile& candidate,
                     const std::optional<platform::DigestValue>& hash, const std::optional<FileStamp>&)
{
    countStageResult(state, "Tail check", hash, [&](const platform::DigestValue& digest) {
        StagedFile file = candidate;
        file.stageHashes.tail = digest;
        state.results.push_back(std::move(file));
    });
}

void storeMiddleResult(StageState<HashedFile>& state, const StagedFile& candidate,
                       const std::optional<platform::DigestValue>& hash, const std::optional<FileStamp>&)
{
    countStageResult(state, "Hashing", hash, [&](const platform::DigestValue& digest) {
        if (state.hashed)
            ++*state.hashed;
        HashedFile file{candidate, candidate.stageHashes};
        file.hashes.multisample = digest;
        file.hashes.samples = state.sampleCount;
        state.results.push_back(std::move(file));
    });
}

}  // namespace geminor::SourceManager
