#pragma once

// The next items' files and primaries hashed while the engine works on the
// current one, so that a full-hash re-check seldom waits for the disk or the
// hashing: the engine's own work (the checks' other look-ups, the removal,
// the database edits) runs beside it. Two hashing threads take the queued
// reads in order; the engine, when its item's reads are not done yet, takes
// the next one itself rather than wait. Each hash is taken with the file's
// stamp before and after it was read, so that it stands only for the stamp it
// was read at, as a stored hash does. One object per run; the engine and the
// hashing threads share its maps under one lock, never held while a file is
// read or the database asked.

#include "cleanup/CleanupSummary.h"
#include "scan/database/FileStamp.h"
#include "scan/database/HashKind.h"
#include "scan/engine/HashingEngine.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace geminor {

class ProcessedFilesDatabase;

namespace platform {
class WorkerPool;
}

class CleanupReadAhead {
public:
    // 64 MiB: a file of exactly this size is still hashed ahead. A larger one
    // is left to the checks, so that a stop waits for no long read ahead.
    static constexpr std::uint64_t sizeLimit = 67'108'864;
    static constexpr const char* queueLabel = "app.norvale.geminor.readahead";
    // How many items the reads are queued for, from the item being checked
    // on. Only hashes are held, so what a run holds stays small; a window of
    // a few files would leave the hashing threads idle behind one large file
    // while the engine waits for another.
    static constexpr std::size_t itemsAhead = 16;
    // How many items' stored hashes one look-up reads: the database is asked
    // once for each stretch, not once for each file read ahead.
    static constexpr std::size_t lookupStretch = 64;

    // `kind` is the run's full-hash kind: a stored verification hash of that
    // kind whose stamp still matches makes reading the file unnecessary.
    CleanupReadAhead(HashKind kind, ProcessedFilesDatabase& db, HashingEngine::RemoteRoots remoteRoots);
    // Waits for the reads that started; drops the others.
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
    // reads queued for the items after it may go on. While they are not
    // finished, the calling thread reads what no hashing thread has started
    // yet: the item's own files first, then the next queued.
    void claimReads(const CleanupItem& item);
    // Reads the stored verification hashes of the files of items[from] to
    // the item lookupStretch + itemsAhead after it, in one pass through the
    // database, for the reads queued meanwhile; they replace those read
    // before. A read whose file was not looked up asks the database itself.
    void lookUpStoredHashes(const std::vector<CleanupItem>& items, std::size_t from);
    // Returns when every read queued so far has finished.
    void waitForQueuedReads();
    // Takes the read of `path` out of the map, if any.
    std::optional<PreRead> take(const std::string& path);
    // Keeps only what is held for items[index] and the items ahead of it
    // (nothing when index is past the end).
    void release(const std::vector<CleanupItem>& items, std::size_t index);
    // Drops every hash held, every stored hash looked up and every read
    // queued that has not started.
    void clear();
    std::size_t bufferCount() const;

    // One read: the whole file hashed when it is small enough, has no
    // reusable stored hash, reads without error and did not change
    // meanwhile; then stored in the map. Every failure just leaves nothing.
    void readAheadFile(const std::string& path);

private:
    static constexpr int hashingThreads = 2;

    // Marks the read of `path` started; false when it is not queued (clear
    // dropped it) or has started already. Under lock_.
    bool startQueuedRead(const std::string& path);
    // The first queued read that has not started, marked started, dropping
    // the started ones before it from the order. Under lock_.
    std::optional<std::string> startNextRead();
    // Reads `path`, whose read was started here, and marks it finished.
    void finishRead(std::unique_lock<std::mutex>& guard, const std::string& path);
    // The stamp of the stored verification hash of `path`, if any.
    std::optional<FileStamp> storedStamp(const std::string& path);

    HashKind kind_;
    ProcessedFilesDatabase& db_;
    HashingEngine::RemoteRoots remoteRoots_;
    mutable std::mutex lock_;
    // Reads queued and not yet finished, by path, with whether they started:
    // the engine's wait for them costs no round trip through the hashing
    // threads when they are all done.
    struct QueuedRead {
        bool started = false;
    };
    std::map<std::string, QueuedRead> queuedReads_;
    // The queued reads in the order they were queued (finished and dropped
    // ones leave it when they reach its front).
    std::deque<std::string> readOrder_;
    std::condition_variable readsFinished_;
    std::map<std::string, PreRead> buffers_;
    // The stamps of the stored verification hashes of the stretch looked up
    // last, by path; none for a path without one.
    std::map<std::string, std::optional<FileStamp>> storedStamps_;
    // Last, so that its destructor (which waits for the running reads) goes first.
    std::unique_ptr<platform::WorkerPool> pool_;
};

// Whether `path` starts with the prefix of one of the remote roots.
bool liesOnRemoteRoot(const std::string& path, const HashingEngine::RemoteRoots& remoteRoots);

}  // namespace geminor
