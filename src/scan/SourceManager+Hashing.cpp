// Hashing one file inside a hashing stage, and taking its result in.

#include "scan/SourceManager.h"

#include <cmath>

namespace geminor::SourceManager {

namespace {

// Progress of a stage is posted at most once per this many files, and for the last.
constexpr std::int64_t progressStep = 50;

// After a result was counted as the stage's `done`-th: posts progress when due.
template <class Result>
void postStageProgress(const StageState<Result>& state, const char* phase, std::int64_t done)
{
    // `done` is the caller's own snapshot of the count, so a stage of 120 files posts at 50, 100
    // and 120, once each.
    const auto total = static_cast<std::int64_t>(state.fileCount);
    if (done % progressStep == 0 || done == total)
        postProgress(state.progress, phase, done, total);
}

}  // namespace

bool changedSinceRecorded(const DiscoveredFile& candidate, const std::optional<FileStamp>& stamp,
                          const std::unordered_set<std::string>* pulledNASRecords)
{
    // Only paths in the set are checked; a null set means that no file is.
    if (!pulledNASRecords || !pulledNASRecords->contains(candidate.path))
        return false;
    // Without a stamp taken at hashing nothing confirms the record. With one, a time of 1000.4
    // against a recorded 1000.0 stands, while a full second off counts as changed.
    if (!stamp)
        return true;
    // A time that is not a number compares false here and so counts as changed.
    return !(std::fabs(stamp->mtime - candidate.modificationDate.timeIntervalSince1970()) < 1.0);
}

void storeSmallResult(StageState<HashedFile>& state, const DiscoveredFile& candidate,
                      const std::optional<std::string>& hash, const std::optional<FileStamp>& stamp)
{
    std::int64_t done = 0;
    {
        std::lock_guard lock(state.lock);
        // Counted for every outcome, failures and changed files too; otherwise the last file would
        // not bring the count up to the total.
        done = ++state.processed;
        if (!hash) {
            ++state.errors;
        } else if (changedSinceRecorded(candidate, stamp, state.pulledNASRecords)) {
            // A changed file is left out of the results and counted apart from the errors: its
            // hash would otherwise be stored beside an outdated modification time.
            if (state.nasRecordsChanged)
                ++*state.nasRecordsChanged;
        } else {
            if (state.hashed)
                ++*state.hashed;
            HashedFile file;
            file.path = candidate.path;
            file.fileSize = candidate.fileSize;
            file.modificationDate = candidate.modificationDate;
            file.privileged = candidate.privileged;
            if (state.kind == HashKind::sha256)
                file.hashes.sha256 = *hash;
            else
                file.hashes.md5 = *hash;
            // The stamp that came with the hash is preferred. The fallback is built from the
            // listing and needs an inode; with inode 0 the file stays without a stamp.
            if (stamp)
                file.verifyStamp = stamp;
            else if (candidate.inode != 0)
                file.verifyStamp = FileStamp{candidate.fileSize, candidate.inode,
                                             candidate.modificationDate.timeIntervalSince1970()};
            state.results.push_back(std::move(file));
        }
    }
    // Called after the lock is released, so posting doesn't hold up other workers; their posts may
    // therefore arrive out of order.
    postStageProgress(state, "Hashing (small)", done);
}

void storeHeadResult(StageState<StagedFile>& state, const DiscoveredFile& candidate,
                     const std::optional<std::string>& hash, const std::optional<FileStamp>& stamp)
{
    std::int64_t done = 0;
    {
        std::lock_guard lock(state.lock);
        done = ++state.processed;
        if (!hash) {
            ++state.errors;
        } else if (changedSinceRecorded(candidate, stamp, state.pulledNASRecords)) {
            if (state.nasRecordsChanged)
                ++*state.nasRecordsChanged;
        } else {
            StagedFile file;
            file.path = candidate.path;
            file.fileSize = candidate.fileSize;
            file.modificationDate = candidate.modificationDate;
            file.privileged = candidate.privileged;
            // This is the part of the grouping key that the tail stage appends to, while `head`
            // keeps the plain digest for the final hashes.
            file.stageHash = *hash;
            file.head = *hash;
            file.remote = candidate.remote;
            // A pulled record's later requests must find the file the agent
            // just hashed, not merely one of the recorded size.
            if (file.remote && state.pulledNASRecords && state.pulledNASRecords->contains(candidate.path)) {
                // The stamp is present here: a pulled file without one was already sorted out as
                // changed above.
                file.remote->expected = stamp;
                file.remote->expectedSize.reset();
            }
            state.results.push_back(std::move(file));
        }
    }
    postStageProgress(state, "Head check", done);
}

void storeTailResult(StageState<StagedFile>& state, const StagedFile& candidate,
                     const std::optional<std::string>& hash, const std::optional<FileStamp>&)
{
    std::int64_t done = 0;
    {
        std::lock_guard lock(state.lock);
        done = ++state.processed;
        if (!hash) {
            ++state.errors;
        } else {
            StagedFile file = candidate;
            // Files stay grouped only when both ends match: the head "aa" with the tails "bb" and
            // "cc" gives "aa:bb" and "aa:cc", two groups.
            file.stageHash = candidate.stageHash + ":" + *hash;
            file.tail = *hash;
            state.results.push_back(std::move(file));
        }
    }
    postStageProgress(state, "Tail check", done);
}

void storeMiddleResult(StageState<HashedFile>& state, const StagedFile& candidate,
                       const std::optional<std::string>& hash, const std::optional<FileStamp>&)
{
    std::int64_t done = 0;
    {
        std::lock_guard lock(state.lock);
        done = ++state.processed;
        if (!hash) {
            ++state.errors;
        } else {
            // The head and tail stages leave this count alone, so a file that passes through all
            // three is counted once.
            if (state.hashed)
                ++*state.hashed;
            HashedFile file;
            file.path = candidate.path;
            file.fileSize = candidate.fileSize;
            file.modificationDate = candidate.modificationDate;
            file.privileged = candidate.privileged;
            file.hashes.multisample = *hash;
            // Multisample digests compare only when taken with the same number of samples, so the
            // count is stored beside them.
            file.hashes.samples = state.sampleCount;
            file.hashes.head = candidate.head;
            file.hashes.tail = candidate.tail;
            state.results.push_back(std::move(file));
        }
    }
    postStageProgress(state, "Hashing", done);
}

}  // namespace geminor::SourceManager
