// The connection's update hook: what reaches the main queue for the rows a
// statement changes.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using platform::MainExecutor;

// Opens the database first and empties the main queue afterwards, so that whatever opening posted
// isn't counted by the tests.
class DatabaseChangeHook : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        open();
        MainExecutor::shared().discardAll();
    }
};

TEST_F(DatabaseChangeHook, ANullContextIsIgnored)
{
    ProcessedFilesDatabase::updateHook(nullptr, SQLITE_INSERT, "main", "assets", 1);
    EXPECT_EQ(MainExecutor::shared().pendingCount(), 0u);
    EXPECT_FALSE(changeNotice.isPending());
}

// SQLite calls the hook once for each row changed, so an update that matches nothing must post
// nothing, and three inserted rows must share one posted task.
TEST_F(DatabaseChangeHook, OnlyChangedRowsRaiseTheNoticeAndThreeRaiseItOnce)
{
    ContentHashes hashes;
    hashes.md5 = digestOf("none");
    onQueue([&] { database->updateAssetHashes(hashes, "no-such-asset"); });
    EXPECT_EQ(MainExecutor::shared().pendingCount(), 0u) << "a statement that changed no row";

    onQueue([&] {
        sqlite3_exec(database->connection(), "INSERT INTO assets (asset_id) VALUES ('A'), ('B'), ('C');", nullptr,
                     nullptr, nullptr);
    });
    EXPECT_EQ(MainExecutor::shared().pendingCount(), 1u) << "three rows, one mark";
    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return notices == 1; }, geminor::testing::kPatience));
    // Waits well past the notice's delay, because a second notice would arrive only after the
    // first was counted.
    MainExecutor::shared().pumpFor(3 * noticeDelay);
    EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace geminor::test
