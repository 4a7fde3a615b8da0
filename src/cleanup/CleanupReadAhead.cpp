/*
 * Hashes upcoming files beside the engine's work and holds each result until it is taken or
 * released. A queued path gets an entry in queuedReads_, a place in readOrder_ and a pool task.
 * Whichever thread marks the entry started, a pool thread or the engine in claimReads, does the
 * read, puts the hash in buffers_ and then erases the entry and wakes the waiters. Stored stamps
 * looked up a stretch at a time let a read be skipped when the database already has a matching
 * hash.
 */
#include "cleanup/CleanupReadAhead.h"

#include "foundation/FileServices.h"
#include "platform/WorkerPool.h"
#include "scan/database/ProcessedFilesDatabase.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace geminor {

bool liesOnRemoteRoot(const std::string& path, const HashingEngine::RemoteRoots& remoteRoots)
{
    for (const auto& [prefix, source] : remoteRoots)
        if (path.starts_with(prefix))
            return true;
    return false;
}

CleanupReadAhead::CleanupReadAhead(HashKind kind, ProcessedFilesDatabase& db, HashingEngine::RemoteRoots remoteRoots)
    : kind_(kind), db_(db), remoteRoots_(std::move(remoteRoots)),
      pool_(std::make_unique<platform::WorkerPool>(queueLabel, hashingThreads))
{
}

CleanupReadAhead::~CleanupReadAhead()
{
    pool_.reset();
}

void CleanupReadAhead::queueReads(const CleanupItem& item, const CleanupItem* current)
{
    for (const auto* path : {&item.path, &item.primaryPath}) {
        if (liesOnRemoteRoot(*path, remoteRoots_))
            continue;
        if (current && (*path == current->path || *path == current->primaryPath))
            continue;
        {
            std::lock_guard guard(lock_);
            // try_emplace tests and inserts in one step: items A and B with the same primary P
            // queue A, P, B, as long as P is still pending or held when B comes.
            if (buffers_.contains(*path) || !queuedReads_.try_emplace(*path).second)
                continue;
            readOrder_.push_back(*path);
        }
        // Each task reads whatever is next in the order, which the engine
        // may have read meanwhile: then it finds nothing to do.
        pool_->add([this] {
            std::unique_lock guard(lock_);
            if (const auto next = startNextRead())
                finishRead(guard, *next);
        });
    }
}

bool CleanupReadAhead::startQueuedRead(const std::string& path)
{
    auto found = queuedReads_.find(path);
    if (found == queuedReads_.end() || found->second.started)
        return false;
    found->second.started = true;
    return true;
}

std::optional<std::string> CleanupReadAhead::startNextRead()
{
    while (!readOrder_.empty()) {
        auto path = std::move(readOrder_.front());
        readOrder_.pop_front();
        // claimReads starts an item's own files out of turn and leaves their names in the order,
        // so a name found here may be started or gone already.
        if (startQueuedRead(path))
            return path;
    }
    return std::nullopt;
}

void CleanupReadAhead::finishRead(std::unique_lock<std::mutex>& guard, const std::string& path)
{
    // The caller holds the lock on entry and has it again on return. The entry is erased only
    // after the hash is stored, otherwise claimReads could return before the hash is there.
    guard.unlock();
    readAheadFile(path);
    guard.lock();
    queuedReads_.erase(path);
    readsFinished_.notify_all();
}

void CleanupReadAhead::claimReads(const CleanupItem& item)
{
    std::unique_lock guard(lock_);
    // The lock is dropped during a read or a wait, so both paths are tested again each time round.
    // If a pool thread is still hashing the item's file, the engine reads the primary, then later
    // items' files, and sleeps only when nothing is left to start.
    while (queuedReads_.contains(item.path) || queuedReads_.contains(item.primaryPath)) {
        std::optional<std::string> next;
        for (const auto* path : {&item.path, &item.primaryPath})
            if (!next && startQueuedRead(*path))
                next = *path;
        if (!next)
            next = startNextRead();
        if (next)
            finishRead(guard, *next);
        else
            readsFinished_.wait(guard);
    }
}

void CleanupReadAhead::lookUpStoredHashes(const std::vector<CleanupItem>& items, std::size_t from)
{
    std::vector<std::string> paths;
    // With 200 items, from 0 covers items 0 to 79 and from 64 covers 64 to 143; the 16 shared
    // items are those queued ahead at the end of a stretch.
    for (auto at = from; at < std::min(items.size(), from + lookupStretch + itemsAhead); ++at)
        for (const auto* path : {&items[at].path, &items[at].primaryPath})
            paths.push_back(*path);
    const auto stored = db_.storedVerifyHashes(paths, kind_);
    std::lock_guard guard(lock_);
    storedStamps_.clear();
    // Results are matched to paths by position. A path without a stored hash gets an empty entry,
    // which spares storedStamp a second query.
    for (std::size_t at = 0; at < stored.size(); ++at)
        storedStamps_[paths[at]] = stored[at] ? std::optional(stored[at]->stamp) : std::nullopt;
}

std::optional<FileStamp> CleanupReadAhead::storedStamp(const std::string& path)
{
    {
        std::lock_guard guard(lock_);
        if (auto found = storedStamps_.find(path); found != storedStamps_.end())
            return found->second;
    }
    auto stored = db_.storedVerifyHash(path, kind_);
    return stored ? std::optional(stored->stamp) : std::nullopt;
}

void CleanupReadAhead::waitForQueuedReads()
{
    std::unique_lock guard(lock_);
    // Unlike claimReads, this only waits and leaves the reading to other threads.
    readsFinished_.wait(guard, [this] { return queuedReads_.empty(); });
}

std::optional<PreRead> CleanupReadAhead::take(const std::string& path)
{
    std::lock_guard guard(lock_);
    auto found = buffers_.find(path);
    if (found == buffers_.end())
        return std::nullopt;
    auto preRead = std::move(found->second);
    buffers_.erase(found);
    return preRead;
}

void CleanupReadAhead::release(const std::vector<CleanupItem>& items, std::size_t index)
{
    std::set<std::string_view> kept;
    // Index 5 keeps the files of items 5 to 20.
    for (auto at = index; at < std::min(items.size(), index + itemsAhead); ++at) {
        kept.insert(items[at].path);
        kept.insert(items[at].primaryPath);
    }
    std::lock_guard guard(lock_);
    std::erase_if(buffers_, [&kept](const auto& entry) { return !kept.contains(entry.first); });
}

void CleanupReadAhead::clear()
{
    std::lock_guard guard(lock_);
    buffers_.clear();
    storedStamps_.clear();
    // A stopped run reads nothing more ahead.
    std::erase_if(queuedReads_, [](const auto& entry) { return !entry.second.started; });
    // Pool tasks still waiting then find nothing to start. A read already running goes on and may
    // still add its hash afterwards.
    readOrder_.clear();
}

std::size_t CleanupReadAhead::bufferCount() const
{
    std::lock_guard guard(lock_);
    return buffers_.size();
}

void CleanupReadAhead::readAheadFile(const std::string& path)
{
    const auto before = currentStamp(path);
    if (!before || before->size > sizeLimit)
        return;
    if (const auto stored = storedStamp(path); stored && stampsMatch(*stored, *before))
        return;
    // Hashed as it is read, in chunks that stay in the processor's cache:
    // bytes kept for the checks to hash would cost a copy of the file more.
    auto digest = kind_ == HashKind::md5 ? FileServices::calculateFullMD5(path) : FileServices::calculateFullSHA256(path);
    const auto after = digest ? currentStamp(path) : std::nullopt;
    // A file changed during the read may have given a hash of mixed content, so nothing is kept
    // for it.
    if (!after || !stampsMatch(*after, *before))
        return;
    std::lock_guard guard(lock_);
    buffers_[path] = PreRead{{}, *before, AheadHash{kind_, std::move(*digest)}};
}

}  // namespace geminor
