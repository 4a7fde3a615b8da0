#include "cleanup/CleanupReadAhead.h"

#include "foundation/FileServices.h"
#include "platform/SerialQueue.h"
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
    : kind_(kind), db_(db), remoteRoots_(std::move(remoteRoots))
{
    for (auto& queue : queues_)
        queue = std::make_unique<platform::SerialQueue>(queueLabel);
}

CleanupReadAhead::~CleanupReadAhead()
{
    for (auto& queue : queues_)
        queue.reset();
}

void CleanupReadAhead::queueReads(const CleanupItem& item, const CleanupItem* current)
{
    for (const auto* path : {&item.path, &item.primaryPath}) {
        if (liesOnRemoteRoot(*path, remoteRoots_))
            continue;
        if (current && (*path == current->path || *path == current->primaryPath))
            continue;
        auto work = std::make_shared<platform::WorkItem>([this, path = *path] {
            {
                // Dropped by clear before it started: nothing to do.
                std::lock_guard guard(lock_);
                auto found = queuedReads_.find(path);
                if (found == queuedReads_.end())
                    return;
                found->second.started = true;
            }
            readAheadFile(path);
            std::lock_guard guard(lock_);
            queuedReads_.erase(path);
            readsFinished_.notify_all();
        });
        {
            std::lock_guard guard(lock_);
            if (buffers_.contains(*path) || !queuedReads_.try_emplace(*path, QueuedRead{work, false}).second)
                continue;
        }
        queues_[nextQueue_++ % queues_.size()]->async(std::move(work));
    }
}

void CleanupReadAhead::claimReads(const CleanupItem& item)
{
    std::unique_lock guard(lock_);
    for (const auto* path : {&item.path, &item.primaryPath})
        readsFinished_.wait(guard, [&] { return !queuedReads_.contains(*path); });
}

void CleanupReadAhead::waitForQueuedReads()
{
    std::unique_lock guard(lock_);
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
    // A stopped run reads nothing more ahead.
    std::erase_if(queuedReads_, [](const auto& entry) {
        if (entry.second.started)
            return false;
        entry.second.work->cancel();
        return true;
    });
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
    if (auto stored = db_.storedVerifyHash(path, kind_); stored && stampsMatch(stored->stamp, *before))
        return;
    // Hashed as it is read, in chunks that stay in the processor's cache:
    // bytes kept for the checks to hash would cost a copy of the file more.
    auto digest = kind_ == HashKind::md5 ? FileServices::calculateFullMD5(path) : FileServices::calculateFullSHA256(path);
    const auto after = digest ? currentStamp(path) : std::nullopt;
    if (!after || !stampsMatch(*after, *before))
        return;
    std::lock_guard guard(lock_);
    buffers_[path] = PreRead{{}, *before, AheadHash{kind_, std::move(*digest)}};
}

}  // namespace geminor
