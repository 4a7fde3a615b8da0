/*
 * Checks how writes become transactions on the database's single connection, and what is left when
 * a commit, a write or a savepoint fails. Each test looks from two sides: onQueue reads the state
 * of the database's own connection, while a separate connection sees only what was committed. A
 * batch runs from beginBatch to the matching endBatch, and batches nest, so only the outermost
 * pair begins and commits. Writes handed to queueWrite are gathered into groups and still run in
 * order with other work on the queue. Other tests cover the shared large cache and the delayed
 * change notice.
 */
#include "DatabaseFixture.h"
#include "platform/DeadlineSemaphore.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace geminor::test {
namespace {

using platform::MainExecutor;

// Opens the database before every test, with a timeout of 20 milliseconds so that a test that
// provokes a lock conflict gets its error soon.
class DatabaseTransactions : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        open(/*busyTimeoutMilliseconds=*/20);
    }

    // Records the statements the connection runs from now on.
    void traceStatements()
    {
        // Set on the queue, where the connection is used. The callback gets the address of the
        // statements vector as its context and appends to it whenever a statement starts.
        onQueue([&] {
            sqlite3_trace_v2(
                database->connection(), SQLITE_TRACE_STMT,
                [](unsigned, void* context, void* statement, void*) {
                    // This is the text as it was prepared, with parameters unfilled.
                    static_cast<std::vector<std::string>*>(context)->push_back(
                        sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
                    return 0;
                },
                &statements);
        });
    }

    // Compares whole texts, so "COMMIT" would not match "COMMIT;". The vector is filled on the
    // queue; call this once the queue has finished the work in question, as after endBatch.
    long countStatements(const std::string& text) const
    {
        return std::count(statements.begin(), statements.end(), text);
    }

    bool inTransaction()
    {
        // SQLite reports autocommit as 0 while a transaction is open.
        return onQueue([&] { return sqlite3_get_autocommit(database->connection()) == 0; });
    }

    // Has to ask the database's own connection, because the setting belongs to a connection and
    // not to the file. Negative values are sizes in KiB: -262144 is 256 MiB.
    std::int64_t cacheSize()
    {
        return onQueue([&] {
            SQLiteStatement pragma(database->connection(), "PRAGMA cache_size;");
            pragma.step();
            return pragma.int64(0);
        });
    }

    // Counts through a new connection, so rows of an open transaction are left out. -1 marks a
    // failed query, which could otherwise pass for an empty table.
    std::int64_t assetCount() { return connection().integer("SELECT COUNT(*) FROM assets;").value_or(-1); }

    std::vector<std::string> statements;
};

// The depth goes 1, 2, then 1 at the first endBatch, which returns true although it commits
// nothing, and 0 at the second, which commits.
TEST_F(DatabaseTransactions, NestedBatchesBeginAndCommitOnce)
{
    traceStatements();
    database->beginBatch();
    database->beginBatch();
    insert("A", "/a");
    EXPECT_TRUE(database->endBatch());
    EXPECT_TRUE(onQueue([&] { return database->inBatchTransaction(); }));
    EXPECT_TRUE(inTransaction()) << "the inner end commits nothing";
    EXPECT_EQ(assetCount(), 0) << "not visible to another connection yet";
    EXPECT_TRUE(database->endBatch());

    EXPECT_FALSE(onQueue([&] { return database->inBatchTransaction(); }));
    EXPECT_FALSE(inTransaction());
    EXPECT_EQ(assetCount(), 1);
    EXPECT_EQ(countStatements("BEGIN TRANSACTION"), 1);
    EXPECT_EQ(countStatements("COMMIT"), 1);
}

// COMMIT is tried and refused by SQLite, and a ROLLBACK follows even with no transaction open. The
// depth must not drop to -1, or the next beginBatch would be counted wrongly.
TEST_F(DatabaseTransactions, EndBatchWithoutABatchFailsAndKeepsTheDepthAtZero)
{
    traceStatements();
    LogCapture log;
    EXPECT_FALSE(database->endBatch());
    EXPECT_EQ(onQueue([&] { return database->batchDepth(); }), 0);
    EXPECT_TRUE(log.contains("ERROR",
                             "Error committing batch transaction (rolled back): cannot commit - no transaction is active"));
    EXPECT_EQ(countStatements("ROLLBACK"), 1);
}

TEST_F(DatabaseTransactions, AFailedCommitRollsTheWholeBatchBack)
{
    database->beginBatch();
    insert("A", "/a");
    insert("B", "/b");
    // Another program reading the file keeps the commit from taking its lock.
    Connection reader(databasePath);
    // The SELECT takes a read lock and the open transaction holds it, so the batch can write but
    // not commit. SQLite leaves a transaction open when its commit is refused as busy, so endBatch
    // has to roll back itself.
    reader.exec("BEGIN; SELECT COUNT(*) FROM assets;");

    LogCapture log;
    EXPECT_FALSE(database->endBatch());
    EXPECT_TRUE(log.contains("ERROR", "Error committing batch transaction (rolled back): database is locked"));
    // Releases the read lock, which would block the commit of the next batch too.
    reader.exec("COMMIT;");
    EXPECT_FALSE(inTransaction());
    EXPECT_FALSE(onQueue([&] { return database->inBatchTransaction(); }));
    EXPECT_EQ(assetCount(), 0);

    // The next batch works normally.
    database->beginBatch();
    insert("C", "/c");
    EXPECT_TRUE(database->endBatch());
    EXPECT_EQ(assetCount(), 1);
}

TEST_F(DatabaseTransactions, AFailedWriteRollsTheWholeBatchBackAndDropsTheWritesQueuedAfterIt)
{
    // Committed on its own before the batch, so it must outlive the rollback.
    insert("before", "/before");
    database->beginBatch();
    insert("A", "/a");
    // The file may grow no further: the first write that needs a new page
    // fails as on a full disk, after the batch has written others.
    onQueue([&] {
        // The count includes the pages the open batch has already added, so the limit falls
        // exactly at the present size.
        SQLiteStatement count(database->connection(), "PRAGMA page_count;");
        count.step();
        const auto pages = std::to_string(count.int64(0));
        sqlite3_exec(database->connection(), ("PRAGMA max_page_count = " + pages + ";").c_str(), nullptr, nullptr,
                     nullptr);
    });
    LogCapture log;
    // 200 paths of over 500 characters come to more than 100,000 bytes, far beyond the room left
    // in the existing pages, so one of these writes is bound to fail.
    for (int i = 0; i < 200; ++i)
        database->queueWrite([this, i] {
            database->insertAsset("/long/" + std::string(500, 'p') + std::to_string(i), std::nullopt,
                                  "B" + std::to_string(i), {}, 1, platform::Date(1.0));
        });
    EXPECT_FALSE(database->endBatch());

    const auto fault = database->lastBatchFault();
    ASSERT_TRUE(fault);
    // The low byte is the primary result code; the mask removes any extended detail above it.
    EXPECT_EQ(fault->code & 0xFF, SQLITE_FULL);
    EXPECT_EQ(ProcessedFilesDatabase::faultCause(*fault), "the disk is full");
    EXPECT_EQ(log.linesContaining("ERROR", "database or disk is full").size(), 2u)
        << "the failed write and the rollback; the writes after it never ran";
    EXPECT_TRUE(log.contains("ERROR", "Batch transaction rolled back after a failed write: database or disk is full"));
    EXPECT_FALSE(inTransaction());
    EXPECT_EQ(assetCount(), 1) << "only what was committed before the batch";

    // Lifts the limit, which stays on the connection and would make the next batch fail as well.
    onQueue([&] { sqlite3_exec(database->connection(), "PRAGMA max_page_count = 1073741823;", nullptr, nullptr, nullptr); });
    database->beginBatch();
    insert("C", "/c");
    EXPECT_TRUE(database->endBatch());
    // The fault describes the last batch only: one that succeeds clears it.
    EXPECT_EQ(database->lastBatchFault(), std::nullopt);
    EXPECT_EQ(assetCount(), 2);
}

TEST_F(DatabaseTransactions, WritesOutsideABatchCommitOneByOne)
{
    insert("A", "/a");
    EXPECT_FALSE(inTransaction());
    EXPECT_EQ(assetCount(), 1);
}

// The first begin enlarges the cache and the last end restores it, so a scan that ends early does
// not shrink the cache of one still running. The count stops at 0, so the extra end cannot cancel
// the begin that follows it.
TEST_F(DatabaseTransactions, TheLargeCacheIsCountedAcrossOverlappingScans)
{
    // A size that is not SQLite's default, so the test can tell restoring the earlier value from
    // falling back to the default.
    onQueue([&] { sqlite3_exec(database->connection(), "PRAGMA cache_size = -3000;", nullptr, nullptr, nullptr); });
    struct Step {
        const char* action;
        int scans;
        std::int64_t cacheSize;
    };
    const Step steps[] = {
        {"begin", 1, -262144}, {"begin", 2, -262144}, {"end", 1, -262144},
        {"end", 0, -3000},     {"end", 0, -3000},  // one end too many changes nothing
        {"begin", 1, -262144}, {"end", 0, -3000},
    };
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(index++) + " " + step.action);
        if (std::string(step.action) == "begin")
            database->beginLargeCache();
        else
            database->endLargeCache();
        EXPECT_EQ(onQueue([&] { return database->scansUsingLargeCache(); }), step.scans);
        EXPECT_EQ(cacheSize(), step.cacheSize);
    }
}

TEST_F(DatabaseTransactions, TheFullCacheReadLeavesThePageCacheSizeAsItWas)
{
    // The read passes through a small page cache of its own; whatever size
    // the connection had, a running scan's large cache included, stays.
    for (int i = 0; i < 40; ++i)
        insert("A" + std::to_string(i), "/r/" + std::string(200, 'p') + std::to_string(i));
    // Again a size other than the default, so that a read which reset the cache instead of
    // restoring it would be noticed.
    onQueue([&] { sqlite3_exec(database->connection(), "PRAGMA cache_size = -3000;", nullptr, nullptr, nullptr); });
    struct Case {
        const char* name;
        bool duringScan;
        std::int64_t cacheSize;
    };
    for (const Case c : {Case{"outside scans", false, -3000}, Case{"during a scan", true, -262144}}) {
        SCOPED_TRACE(c.name);
        if (c.duringScan)
            database->beginLargeCache();
        const auto rows = database->loadFullCache();
        // Each insert made one asset with one path, so both lists have 40 rows whichever cache
        // size is in force.
        EXPECT_EQ(rows.paths.size(), 40u);
        EXPECT_EQ(rows.assets.size(), 40u);
        EXPECT_EQ(cacheSize(), c.cacheSize);
        if (c.duringScan)
            database->endLargeCache();
    }
    EXPECT_EQ(cacheSize(), -3000);
}

// Row A precedes the savepoint and row B follows it. Aborting undoes B alone and leaves the
// batch's transaction for endBatch to commit.
TEST_F(DatabaseTransactions, AbortSavepointInsideABatchUndoesOnlyTheSavepoint)
{
    database->beginBatch();
    insert("A", "/a");
    onQueue([&] {
        sqlite3_exec(database->connection(), "SAVEPOINT set_primary;", nullptr, nullptr, nullptr);
        database->insertAsset("/b", std::nullopt, "B", {}, 1, platform::Date(1.0));
        database->abortSavepoint("set_primary");
    });
    EXPECT_TRUE(inTransaction()) << "the batch stays open";
    EXPECT_TRUE(database->endBatch());
    EXPECT_EQ(database->assetIDForPath("/a"), "A");
    EXPECT_EQ(database->assetIDForPath("/b"), std::nullopt);
}

// Here the transaction was begun by hand and belongs to no batch. Nothing else would end it, so
// abortSavepoint has to close it along with the savepoint.
TEST_F(DatabaseTransactions, AbortSavepointOutsideABatchLeavesNoTransactionOpen)
{
    onQueue([&] {
        sqlite3_exec(database->connection(), "BEGIN; SAVEPOINT purge_paths;", nullptr, nullptr, nullptr);
        database->insertAsset("/a", std::nullopt, "A", {}, 1, platform::Date(1.0));
        database->abortSavepoint("purge_paths");
    });
    EXPECT_FALSE(inTransaction());
    EXPECT_EQ(database->assetIDForPath("/a"), std::nullopt);
}

// A savepoint name cannot be bound as a parameter and becomes part of the SQL text, so anything
// but an identifier is turned down before a statement runs. The empty trace shows that.
TEST_F(DatabaseTransactions, AbortSavepointRefusesANameThatIsNotAnIdentifier)
{
    insert("A", "/a");
    traceStatements();
    onQueue([&] { database->abortSavepoint("x; DELETE FROM assets"); });
    EXPECT_TRUE(statements.empty());
    EXPECT_EQ(assetCount(), 1);
}

// --- The change notice ---------------------------------------------------------------

TEST_F(DatabaseTransactions, ABurstOfWritesRaisesOneNoticeAndFewMainQueueItems)
{
    int mainQueueItems = 0;
    MainExecutor::shared().setWakeHandler([&] { ++mainQueueItems; });
    // Counting starts once the handler is in place, so a call made while it was being set does not
    // matter.
    mainQueueItems = 0;

    database->beginBatch();
    for (int i = 0; i < 10000; ++i) {
        std::string id = "asset-" + std::to_string(i);
        // These go straight to the queue and not through queueWrite; endBatch still commits after
        // them.
        database->databaseQueue().async([this, id] {
            database->insertAsset("/burst/" + id, std::nullopt, id, {}, 10, platform::Date(5.0));
        });
    }
    EXPECT_TRUE(database->endBatch());
    double lastChange = platform::monotonicSeconds();
    // Each insert changes a row in assets and one in asset_paths, so 10,000 inserts make 20,000
    // changes. Only the first may put an item on the main queue, or a large scan would flood it.
    EXPECT_EQ(mainQueueItems, 1) << "20,000 changed rows, one mark";

    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return notices == 1; }, geminor::testing::kPatience));
    EXPECT_GE(platform::monotonicSeconds() - lastChange, noticeDelay);
    // Waits three more delays to show that no second notice trails the first.
    MainExecutor::shared().pumpFor(3 * noticeDelay);
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(changeNotice.isPending());
    // The handler refers to a local variable, so it is removed before that goes out of scope.
    MainExecutor::shared().setWakeHandler({});
}

// The notice is raised when a row changes, not when the change is committed, and a rollback does
// not take it back. The ROLLBACK bypasses the database object, so endBatch is called just to close
// the batch, and its result is ignored as there is nothing left to commit.
TEST_F(DatabaseTransactions, ARolledBackChangeStillRaisesTheNotice)
{
    database->beginBatch();
    insert("A", "/a");
    onQueue([&] { sqlite3_exec(database->connection(), "ROLLBACK;", nullptr, nullptr, nullptr); });
    database->endBatch();
    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return notices == 1; }, geminor::testing::kPatience));
}

// SQLite tells a connection only of its own changes, so the row written by the other one raises
// nothing. The hook goes with the closed connection and has to be set again on opening, which the
// last insert shows.
TEST_F(DatabaseTransactions, ClosingRemovesTheHook)
{
    onQueue([&] { database->closeDatabase(); });
    Connection other(databasePath);
    other.exec("INSERT INTO assets (asset_id) VALUES ('elsewhere');");
    onQueue([&] { database->openDatabase(); });
    EXPECT_EQ(MainExecutor::shared().pendingCount(), 0u) << "changes by another connection raise nothing";
    insert("A", "/a");
    EXPECT_EQ(MainExecutor::shared().pendingCount(), 1u) << "the reopened connection has its hook again";
}

TEST_F(DatabaseTransactions, QueuedWritesKeepTheirOrderWithEveryOtherUseOfTheQueue)
{
    // Gathered writes may wait for a group to fill, but never behind work
    // that was handed to the queue after them, in a batch or outside one,
    // in groups of every size.
    struct Case {
        const char* name;
        bool inBatch;
        int writesBetween;
    };
    for (const Case c : {Case{"outside a batch", false, 3}, Case{"in a batch, a few writes", true, 3},
                         Case{"in a batch, several groups", true, 150}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;  // touched on the queue only
        std::vector<std::string> expected;
        // Notes the name at once on the test's thread and again when the write runs on the queue.
        // The two lists agree only if the order of handing over was kept.
        auto write = [&](std::string name) {
            expected.push_back(name);
            database->queueWrite([&ran, name] { ran.push_back(name); });
        };
        if (c.inBatch)
            database->beginBatch();
        for (int i = 0; i < c.writesBetween; ++i)
            write("write " + std::to_string(i));
        expected.push_back("async");
        database->databaseQueue().async([&ran] { ran.push_back("async"); });
        write("after async");
        expected.push_back("sync");
        onQueue([&ran] { ran.push_back("sync"); });
        for (int i = 0; i < c.writesBetween; ++i)
            write("more " + std::to_string(i));
        if (c.inBatch) {
            ASSERT_TRUE(database->endBatch());
        }
        // An empty task used as a barrier: it runs after everything queued before it, so the list
        // is complete when compared, and no write still refers to it when the round ends.
        onQueue([] {});
        EXPECT_EQ(ran, expected);
    }
}

// A group that is not full must not wait for more writes: outside a batch no endBatch will come to
// flush it.
TEST_F(DatabaseTransactions, AQueuedWriteRunsWithoutAnyFurtherCallOutsideABatch)
{
    platform::DeadlineSemaphore ran;
    database->queueWrite([&ran] { ran.signal(); });
    EXPECT_TRUE(ran.wait(geminor::testing::kPatience));
}

TEST_F(DatabaseTransactions, AThreadGatheringWritesWaitsWhileTheQueueIsGroupsBehind)
{
    // A scan's thread gathers writes far faster than the queue writes them.
    // Held in memory until written, they would grow with the scan; the
    // thread waits instead once a few groups are unwritten, and every write
    // still runs, in order, in the batch.
    constexpr int total = 5000;
    platform::DeadlineSemaphore holding;
    platform::DeadlineSemaphore release;
    std::vector<int> ran;  // touched on the queue only
    std::atomic<int> gathered{0};
    database->beginBatch();
    std::thread scanThread([&] {
        // The first write holds up the queue until the test releases it, so the later ones pile
        // up. Its wait has a limit, so a failing test still ends.
        database->queueWrite([&] {
            holding.signal();
            release.wait(geminor::testing::kPatience);
        });
        for (int i = 0; i < total; ++i) {
            database->queueWrite([&ran, i] { ran.push_back(i); });
            // Counted after queueWrite returns, so a write whose call is still waiting is not
            // included.
            ++gathered;
        }
    });
    const bool held = holding.wait(geminor::testing::kPatience);
    // Unbounded, the thread would gather all of them in a millisecond or so.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int gatheredWhileHeld = gathered.load();
    // The release comes before the join, since the thread may be waiting for the queue to move.
    // The checks follow the join because a failed ASSERT returns at once, and destroying a thread
    // that was not joined ends the program.
    release.signal();
    scanThread.join();
    ASSERT_TRUE(held);
    EXPECT_GT(gatheredWhileHeld, 0);
    EXPECT_LT(gatheredWhileHeld, total);
    ASSERT_TRUE(database->endBatch());
    onQueue([] {});
    // Waiting may delay writes but must not lose any: all 5000 ran, and each value equals its
    // position.
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST_F(DatabaseTransactions, WritesQueuedInABatchAreCommittedWithIt)
{
    traceStatements();
    database->beginBatch();
    for (int i = 0; i < 100; ++i) {
        const auto id = "asset-" + std::to_string(i);
        database->queueWrite([this, id] {
            database->insertAsset("/files/" + id, std::nullopt, id, {}, 100, platform::Date(1000.0));
        });
    }
    // No wait comes before this call, so endBatch itself has to run the last, possibly partial,
    // group before it commits. A group left behind would be missing from the 100 rows or would
    // need a second COMMIT.
    ASSERT_TRUE(database->endBatch());
    EXPECT_EQ(countStatements("COMMIT"), 1);
    EXPECT_FALSE(inTransaction());
    EXPECT_EQ(assetCount(), 100) << "another connection sees every write";
}

}  // namespace
}  // namespace geminor::test
