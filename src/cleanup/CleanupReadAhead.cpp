#include "cleanup/CleanupReadAhead.h"

#include "foundation/FileServices.h"
#include "platform/FileIO.h"
#include "platform/SerialQueue.h"
#include "scan/database/ProcessedFilesDatabase.h"

#include <fcntl.h>

namespace geminor {

namespace {

// The whole file, read in a loop over short reads; none on a read error or
// when the file no longer holds `size` bytes.
std::optional<ByteBuffer> readExactly(const std::string& path, std::uint64_t size)
{
    auto fd = platform::openFile(path, O_RDONLY);
    if (!fd.valid())
        return std::nullopt;
    ByteBuffer data(static_cast<std::size_t>(size));
    std::uint64_t done = 0;
    while (done < size) {
        const auto count = platform::readRange(fd.get(), data.data() + done, static_cast<std::size_t>(size - done), done);
        if (count <= 0)
            return std::nullopt;
        done += static_cast<std::uint64_t>(count);
    }
    std::uint8_t extra = 0;
    if (platform::readRange(fd.get(), &extra, 1, size) != 0)
        return std::nullopt;  // grew while read
    return data;
}

}  // namespace

bool liesOnRemoteRoot(const std::string& path, const HashingEngine::RemoteRoots& remoteRoots)
{
    for (const auto& [prefix, source] : remoteRoots)
        if (path.starts_with(prefix))
            return true;
    return false;
}

CleanupReadAhead::CleanupReadAhead(HashKind kind, ProcessedFilesDatabase& db, HashingEngine::RemoteRoots remoteRoots)
    : kind_(kind), db_(db), remoteRoots_(std::move(remoteRoots)),
      queue_(std::make_unique<platform::SerialQueue>(queueLabel))
{
}

CleanupReadAhead::~CleanupReadAhead()
{
    queue_.reset();
}

void CleanupReadAhead::queueReads(const CleanupItem& item)
{
    for (const auto* path : {&item.path, &item.primaryPath}) {
        if (liesOnRemoteRoot(*path, remoteRoots_))
            continue;
        queue_->async([this, path = *path] { readAheadFile(path); });
    }
}

void CleanupReadAhead::waitForQueuedReads()
{
    queue_->sync([] {});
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
    const CleanupItem* kept = index < items.size() ? &items[index] : nullptr;
    // Dropped outside the lock: freeing 64 MiB buffers need not hold up a read.
    std::map<std::string, PreRead> dropped;
    {
        std::lock_guard guard(lock_);
        for (auto it = buffers_.begin(); it != buffers_.end();) {
            if (kept && (it->first == kept->path || it->first == kept->primaryPath)) {
                ++it;
            } else {
                auto node = buffers_.extract(it++);
                dropped.insert(std::move(node));
            }
        }
    }
}

void CleanupReadAhead::clear()
{
    std::map<std::string, PreRead> dropped;
    std::lock_guard guard(lock_);
    dropped.swap(buffers_);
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
    auto data = readExactly(path, before->size);
    if (!data)
        return;
    const auto after = currentStamp(path);
    if (!after || !stampsMatch(*after, *before))
        return;
    std::lock_guard guard(lock_);
    buffers_[path] = PreRead{std::move(*data), *before};
}

}  // namespace geminor
