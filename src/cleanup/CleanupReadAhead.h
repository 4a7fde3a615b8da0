#pragma once

// The next item's file and primary read into memory while the engine works on
// the current one, so that a full-hash re-check seldom waits for the disk.
// One object per run; the engine and the read-ahead queue share its map and
// its spare buffers under one lock, never held while a file is read or hashed.

#include "cleanup/CleanupSummary.h"
#include "scan/database/FileStamp.h"
#include "scan/database/HashKind.h"
#include "scan/engine/HashingEngine.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace geminor {

class ProcessedFilesDatabase;

namespace platform {
class SerialQueue;
}

class CleanupReadAhead {
public:
    // 64 MiB: a file of exactly this size is still read ahead.
    static constexpr std::uint64_t sizeLimit = 67'108'864;
    static constexpr const char* queueLabel = "app.norvale.geminor.readahead";

    // `kind` is the run's full-hash kind: a stored verification hash of that
    // kind whose stamp still matches makes reading the file unnecessary.
    CleanupReadAhead(HashKind kind, ProcessedFilesDatabase& db, HashingEngine::RemoteRoots remoteRoots);
    // Waits for the reads still queued.
    ~CleanupReadAhead();
    CleanupReadAhead(const CleanupReadAhead&) = delete;
    CleanupReadAhead& operator=(const CleanupReadAhead&) = delete;

    // Queues the reads of the item's file and then its primary, each unless
    // it lies on a share whose NAS agent hashes it or is a file of `current`,
    // the item the engine checks meanwhile: those checks hash it and store
    // its hash, which the next check reuses while the file's stamp matches
    // (a set of three copies would otherwise read its primary once per copy).
    void queueReads(const CleanupItem& item, const CleanupItem* current = nullptr);
    // Returns when every read queued so far has finished.
    void waitForQueuedReads();
    // Takes the buffer of `path` out of the map, if any.
    std::optional<PreRead> take(const std::string& path);
    // Gives the memory of a buffer that was taken back for the next reads.
    void recycle(ByteBuffer data);
    // Keeps only the buffers of items[index] (none when index is past the end).
    void release(const std::vector<CleanupItem>& items, std::size_t index);
    void clear();
    std::size_t bufferCount() const;

    // One read: the whole file when it is small enough, has no reusable
    // stored hash, reads without error and did not change meanwhile; then
    // stored in the map. Every failure just leaves no buffer.
    void readAheadFile(const std::string& path);

private:
    // A spare that holds `size` bytes (the smallest such, else the largest
    // spare, grown), or a new buffer when there is no spare.
    ByteBuffer bufferFor(std::uint64_t size);
    // Keeps the buffers' memory as spares, up to four; the lock is held.
    void keepSpares(std::vector<ByteBuffer>& buffers);

    HashKind kind_;
    ProcessedFilesDatabase& db_;
    HashingEngine::RemoteRoots remoteRoots_;
    mutable std::mutex lock_;
    // Reads queued and not yet finished: the engine's wait for them costs no
    // round trip through the queue's thread when they are all done.
    std::size_t pendingReads_ = 0;
    std::condition_variable readsFinished_;
    std::map<std::string, PreRead> buffers_;
    // Buffers whose files were hashed or dropped, filled again by the next
    // reads: a fresh buffer per file costs a page fault per page, and freeing
    // it hands the pages back to the system, more than the read itself.
    std::vector<ByteBuffer> spares_;
    // Last, so that its destructor (which runs what is queued) goes first.
    std::unique_ptr<platform::SerialQueue> queue_;
};

// Whether `path` starts with the prefix of one of the remote roots.
bool liesOnRemoteRoot(const std::string& path, const HashingEngine::RemoteRoots& remoteRoots);

}  // namespace geminor
