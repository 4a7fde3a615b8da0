#include "cleanup/CleanupReadAhead.h"

#include "foundation/FileServices.h"
#include "platform/FileIO.h"
#include "platform/SerialQueue.h"
#include "scan/database/ProcessedFilesDatabase.h"

#include <bit>
#include <fcntl.h>

namespace geminor {

namespace {

constexpr std::size_t maximumSpares = 4;
static_assert(std::has_single_bit(CleanupReadAhead::sizeLimit), "buffers grow to powers of two up to the limit");

// The whole file into `data`, read in a loop over short reads; false on a
// read error or when the file no longer holds `size` bytes.
bool readExactly(const std::string& path, std::uint64_t size, ByteBuffer& data)
{
    auto fd = platform::openFile(path, O_RDONLY);
    if (!fd.valid())
        return false;
    std::uint64_t done = 0;
    while (done < size) {
        const auto count = platform::readRange(fd.get(), data.data() + done, static_cast<std::size_t>(size - done), done);
        if (count <= 0)
            return false;
        done += static_cast<std::uint64_t>(count);
    }
    std::uint8_t extra = 0;
    return platform::readRange(fd.get(), &extra, 1, size) == 0;  // else it grew while read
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

void CleanupReadAhead::queueReads(const CleanupItem& item, const CleanupItem* current)
{
    for (const auto* path : {&item.path, &item.primaryPath}) {
        if (liesOnRemoteRoot(*path, remoteRoots_))
            continue;
        if (current && (*path == current->path || *path == current->primaryPath))
            continue;
        {
            std::lock_guard guard(lock_);
            ++pendingReads_;
        }
        queue_->async([this, path = *path] {
            readAheadFile(path);
            std::lock_guard guard(lock_);
            if (--pendingReads_ == 0)
                readsFinished_.notify_all();
        });
    }
}

void CleanupReadAhead::waitForQueuedReads()
{
    std::unique_lock guard(lock_);
    readsFinished_.wait(guard, [this] { return pendingReads_ == 0; });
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

void CleanupReadAhead::recycle(ByteBuffer data)
{
    std::vector<ByteBuffer> buffers;
    buffers.push_back(std::move(data));
    std::lock_guard guard(lock_);
    keepSpares(buffers);
}

void CleanupReadAhead::release(const std::vector<CleanupItem>& items, std::size_t index)
{
    const CleanupItem* kept = index < items.size() ? &items[index] : nullptr;
    // Freed outside the lock, when there are more than the spares keep:
    // freeing 64 MiB buffers need not hold up a read.
    std::vector<ByteBuffer> dropped;
    std::lock_guard guard(lock_);
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        if (kept && (it->first == kept->path || it->first == kept->primaryPath)) {
            ++it;
        } else {
            dropped.push_back(std::move(it->second.data));
            it = buffers_.erase(it);
        }
    }
    keepSpares(dropped);
}

void CleanupReadAhead::clear()
{
    std::map<std::string, PreRead> dropped;
    std::vector<ByteBuffer> spares;
    std::lock_guard guard(lock_);
    dropped.swap(buffers_);
    spares.swap(spares_);
}

void CleanupReadAhead::keepSpares(std::vector<ByteBuffer>& buffers)
{
    for (auto& buffer : buffers) {
        if (spares_.size() >= maximumSpares)
            break;
        spares_.push_back(std::move(buffer));
    }
}

ByteBuffer CleanupReadAhead::bufferFor(std::uint64_t size)
{
    ByteBuffer data;
    {
        std::lock_guard guard(lock_);
        if (!spares_.empty()) {
            // The smallest spare that holds the file, else the largest one.
            auto chosen = spares_.begin();
            for (auto it = spares_.begin(); it != spares_.end(); ++it) {
                const bool fits = it->capacity() >= size;
                const bool chosenFits = chosen->capacity() >= size;
                if (fits ? (!chosenFits || it->capacity() < chosen->capacity())
                         : (!chosenFits && it->capacity() > chosen->capacity()))
                    chosen = it;
            }
            data = std::move(*chosen);
            spares_.erase(chosen);
        }
    }
    if (data.capacity() < size) {
        // Grown without copying what it held, to a power of two (the size
        // limit is one), so that a few growths serve every later file.
        data.clear();
        data.reserve(static_cast<std::size_t>(std::bit_ceil(size)));
    }
    data.resize(static_cast<std::size_t>(size));
    return data;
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
    auto data = bufferFor(before->size);
    const auto after = readExactly(path, before->size, data) ? currentStamp(path) : std::nullopt;
    if (!after || !stampsMatch(*after, *before)) {
        recycle(std::move(data));
        return;
    }
    std::lock_guard guard(lock_);
    buffers_[path] = PreRead{std::move(data), *before};
}

}  // namespace geminor
