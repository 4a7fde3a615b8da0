#pragma once

// The next item's file and primary hashed while the engine works on the
// current one, so that a full-hash re-check seldom waits for the disk or the
// hashing: the engine's own work (the checks' other look-ups, the removal,
// the database edits) runs beside it. The file and the primary are hashed on
// two threads at once, the engine checking on a third. Each hash is taken with
// the file's stamp before and after it was read, so that it stands only for
// the stamp it was read at, as a stored hash does. One object per run; the
// engine and the hashing threads share its map under one lock, never held
// while a file is read.

#include "cleanup/CleanupSummary.h"
#include "scan/database/FileStamp.h"
#include "scan/database/HashKind.h"
#include "scan/engine/HashingEngine.h"

#include <array>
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
class WorkItem;
}

class CleanupReadAhead {
public:
    // 64 MiB: a file of exactly this size is still hashed ahead. A larger one
    // is left to the checks, so that a stop waits for no long read ahead.
    static constexpr std::uint64_t sizeLimit = 67'108'864;
    static constexpr const char* queueLabel = "app.norvale.geminor.readahead";
    // How many items the reads are queued for, from the item being checked
    // on: the hashing threads have the next file at hand, and what they hold
    // stays bounded by twice this.
    static constexpr std::size_t itemsAhead = 2;

    // `kind` is the run's full-hash kind: a stored verification hash of that
    // kind whose stamp still matches makes reading the file unnecessary.
    CleanupReadAhead(HashKind kind, ProcessedFilesDatabase& db, HashingEngine::RemoteRoots remoteRoots);
    // Waits for the reads still queued.
    ~CleanupReadAhead();
    CleanupReadAhead(const CleanupReadAhead&) = delete;
    CleanupReadAhead& operator=(const CleanupReadAhead&) = delete;

    // Queues the reads of the item's file and then its primary, each unless
    // it lies on a share whose NAS agent hashes it, is already queued or
    // held, or is a file of `current`, the item the engine checks meanwhile:
    // those checks hash it and store its hash, which a later check reuses
    // while the file's stamp matches (a set of three copies would otherwise
    // read its primary once per copy).
    void queueReads(const CleanupItem& item, const CleanupItem* current = nullptr);
    // Returns when the reads queued for the item's files have finished; the
    // reads queued for the items after it may go on.
    void claimReads(const CleanupItem& item);
    // Returns when every read queued so far has finished.
    void waitForQueuedReads();
    // Takes the read of `path` out of the map, if any.
    std::optional<PreRead> take(const std::string& path);
    // Keeps only what is held for items[index] and the items ahead of it
    // (nothing when index is past the end).
    void release(const std::vector<CleanupItem>& items, std::size_t index);
    // Drops every hash held and every read queued that has not started.
    void clear();
    std::size_t bufferCount() const;

    // One read: the whole file hashed when it is small enough, has no
    // reusable stored hash, reads without error and did not change
    // meanwhile; then stored in the map. Every failure just leaves nothing.
    void readAheadFile(const std::string& path);

private:
    static constexpr std::size_t hashingThreads = 2;

    HashKind kind_;
    ProcessedFilesDatabase& db_;
    HashingEngine::RemoteRoots remoteRoots_;
    mutable std::mutex lock_;
    // Reads queued and not yet finished, by path, with whether they started:
    // the engine's wait for them costs no round trip through the queues'
    // threads when they are all done.
    struct QueuedRead {
        std::shared_ptr<platform::WorkItem> work;
        bool started = false;
    };
    std::map<std::string, QueuedRead> queuedReads_;
    std::condition_variable readsFinished_;
    std::map<std::string, PreRead> buffers_;
    // The queue the next read goes to, so that an item's file and primary
    // are hashed side by side.
    std::size_t nextQueue_ = 0;
    // Last, so that their destructors (which run what is queued) go first.
    std::array<std::unique_ptr<platform::SerialQueue>, hashingThreads> queues_;
};

// Whether `path` starts with the prefix of one of the remote roots.
bool liesOnRemoteRoot(const std::string& path, const HashingEngine::RemoteRoots& remoteRoots);

}  // namespace geminor
