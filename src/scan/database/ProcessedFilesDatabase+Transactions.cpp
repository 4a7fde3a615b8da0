// Nested batch transactions, the large page cache of running scans and the
// abort of a named savepoint.

#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/SQLiteStatement.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "foundation/LogManager.h"
#include "platform/MainExecutor.h"

namespace geminor {

namespace {

constexpr const char* largeCacheStatement = "PRAGMA cache_size = -262144;";  // 256 MiB

bool isPlainIdentifier(std::string_view name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

void ProcessedFilesDatabase::beginBatch()
{
    hop().sync([this] {
        openBatches_ = ++batchDepth_;
        if (batchDepth_ != 1)
            return;
        // The batch counts as open even when BEGIN fails: the failure dooms it,
        // and its end reports the loss.
        inBatchTransaction_ = true;
        batchFault_.reset();
        if (!execute("BEGIN TRANSACTION"))
            logError("Error starting batch transaction: ");
    });
}

bool ProcessedFilesDatabase::endBatch()
{
    const bool committed = hop().sync([this] {
        batchDepth_ = std::max(batchDepth_ - 1, 0);
        openBatches_ = batchDepth_;
        if (batchDepth_ > 0)
            return true;
        // Cleared first: the failures of the end itself doom no batch.
        inBatchTransaction_ = false;
        bool done = false;
        if (batchFault_) {
            // COMMIT would keep whatever the writes before the failure did.
            LogManager::error("Batch transaction rolled back after a failed write: " + batchFault_->message);
            if (!isAutocommit())
                execute("ROLLBACK");
        } else if (execute("COMMIT")) {
            done = true;
        } else {
            batchFault_ = currentFault();
            logError("Error committing batch transaction (rolled back): ");
            execute("ROLLBACK");
        }
        lastBatchFault_ = std::exchange(batchFault_, std::nullopt);
        if (!done && !lastBatchFault_)
            lastBatchFault_ = Fault{SQLITE_ERROR, errorMessage()};
        recoverFromDamage();
        return done;
    });
    // A write another thread gathered while this batch was ending would
    // otherwise wait for the next use of the queue.
    submitQueuedWrites();
    return committed;
}

void ProcessedFilesDatabase::queueWrite(std::function<void()> write)
{
    {
        std::unique_lock lock(queuedWritesLock_);
        queuedWrites_.push_back(std::move(write));
        if (openBatches_.load() > 0 && queuedWrites_.size() < writesPerGroup)
            return;
        postQueuedWrites(lock);
    }
    waitForWrittenGroups();
}

void ProcessedFilesDatabase::waitForWrittenGroups()
{
    // Without a bound a first scan's thread runs far ahead of the queue's
    // and holds half of its writes (their paths and hashes copied) at once.
    // The queue would wait for itself; the main thread must stay responsive,
    // and writes little.
    if (databaseQueue_.isCurrent() || platform::MainExecutor::shared().isMainThread())
        return;
    std::unique_lock lock(groupsLock_);
    groupWritten_.wait(lock, [this] { return groupsInFlight_ <= maxGroupsInFlight; });
}

void ProcessedFilesDatabase::groupDone()
{
    {
        std::lock_guard lock(groupsLock_);
        --groupsInFlight_;
    }
    groupWritten_.notify_all();
}

void ProcessedFilesDatabase::submitQueuedWrites()
{
    std::unique_lock lock(queuedWritesLock_);
    if (!queuedWrites_.empty())
        postQueuedWrites(lock);
}

void ProcessedFilesDatabase::postQueuedWrites(std::unique_lock<std::mutex>&)
{
    // Posted while the lock is held, so that groups reach the queue in the
    // order their writes were gathered.
    {
        std::lock_guard count(groupsLock_);
        ++groupsInFlight_;
    }
    // Counts the group down when the queue lets go of it, whether it was
    // written or dropped.
    std::shared_ptr<ProcessedFilesDatabase> inFlight(this, [](ProcessedFilesDatabase* database) {
        database->groupDone();
    });
    databaseQueue_.async([this, writes = std::move(queuedWrites_), inFlight = std::move(inFlight)] {
        for (const auto& write : writes) {
            // A doomed batch is rolled back whole: its later writes would
            // only fail again, or wait, one by one.
            if (inBatchTransaction_ && batchFault_)
                continue;
            write();
        }
    });
    queuedWrites_ = {};
}

void ProcessedFilesDatabase::abandonBatch(const std::string& reason)
{
    assertOnQueue("ProcessedFilesDatabase::abandonBatch");
    if (inBatchTransaction_ && !batchFault_)
        batchFault_ = Fault{SQLITE_ABORT, reason};
}

void ProcessedFilesDatabase::removeAllRecordsInBatch()
{
    assertOnQueue("ProcessedFilesDatabase::removeAllRecordsInBatch");
    if (!inBatchTransaction_ || batchFault_)
        return;
    if (!execute("DELETE FROM asset_paths;") || !execute("DELETE FROM assets;")) {
        logError("Error removing the earlier records: ");
        // Whatever the cause, the batch must not go on into records it meant to replace.
        abandonBatch("the earlier records couldn't be removed (" + errorMessage() + ")");
    }
}

std::optional<ProcessedFilesDatabase::Fault> ProcessedFilesDatabase::lastBatchFault()
{
    return hop().sync([this] { return lastBatchFault_; });
}

platform::SerialQueue& ProcessedFilesDatabase::hop()
{
    if (databaseQueue_.isCurrent()) {
        submitQueuedWrites();
        return databaseQueue_;
    }
    {
        std::lock_guard lock(queuedWritesLock_);
        if (queuedWrites_.empty())
            return databaseQueue_;
    }
    // The caller waits on the queue next, and so for these writes: run in a
    // sync of their own they go on the caller's thread when the queue is
    // idle, where posting them would cost that next sync two thread switches.
    // Taken on the queue, so that they still follow every group posted before.
    databaseQueue_.sync([this] {
        std::vector<std::function<void()>> writes;
        {
            std::lock_guard lock(queuedWritesLock_);
            writes.swap(queuedWrites_);
        }
        for (const auto& write : writes) {
            if (inBatchTransaction_ && batchFault_)
                continue;  // as a posted group skips them
            write();
        }
    });
    return databaseQueue_;
}

platform::SerialQueue& ProcessedFilesDatabase::databaseQueue()
{
    return hop();
}

void ProcessedFilesDatabase::beginLargeCache()
{
    hop().sync([this] {
        if (++scansUsingLargeCache_ != 1)
            return;
        if (auto current = pragmaInteger("PRAGMA cache_size;"))
            cacheSizeOutsideScans_ = static_cast<std::int32_t>(*current);
        execute(largeCacheStatement);  // without it the scan runs with the cache it has
    });
}

void ProcessedFilesDatabase::endLargeCache()
{
    hop().sync([this] {
        scansUsingLargeCache_ = std::max(scansUsingLargeCache_ - 1, 0);
        if (scansUsingLargeCache_ > 0)
            return;
        std::string restore =
            "PRAGMA cache_size = " + std::to_string(cacheSizeOutsideScans_) + "; PRAGMA shrink_memory;";
        execute(restore.c_str());
    });
}

void ProcessedFilesDatabase::abortSavepoint(std::string_view name)
{
    assertOnQueue("ProcessedFilesDatabase::abortSavepoint");
    // Savepoint names are fixed words of this class; anything else is a bug,
    // and must never reach the statement text.
    if (!isPlainIdentifier(name))
        return;
    std::string sql = "ROLLBACK TO " + std::string(name) + "; RELEASE " + std::string(name) + ";";
    execute(sql.c_str());
    if (!inBatchTransaction_ && !isAutocommit())
        execute("ROLLBACK;");
}

}  // namespace geminor
