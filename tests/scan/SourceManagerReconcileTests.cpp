#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "scan/ScanCache.h"
#include "scan/SourceManager.h"

namespace geminor::test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

SourceManager::DiscoveredFile listedFile(const std::string& path)
{
    SourceManager::DiscoveredFile file;
    file.path = path;
    file.fileSize = 100;
    return file;
}

// Records in a real database and the scan cache loaded from it.
class ReconcileTest : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        open();
    }

    // One asset per path, except that paths given together share one asset.
    void record(const std::string& assetID, const std::vector<std::string>& paths)
    {
        insert(assetID, paths.front());
        for (std::size_t i = 1; i < paths.size(); ++i)
            onQueue([&] { database->addPath(assetID, paths[i], 100, platform::Date(1000.0)); });
    }

    void loadCache() { cache.load(database->loadFullCache(), cache.epoch(), false); }

    void reconcile(const std::vector<std::string>& listedPaths, const std::vector<ScanRoot>& roots,
                   const std::vector<std::string>& unreadable = {})
    {
        std::vector<SourceManager::DiscoveredFile> listed;
        for (const auto& path : listedPaths)
            listed.push_back(listedFile(path));
        SourceManager::reconcileStaleRecords(listed, roots, unreadable, *database, cache);
    }

    std::vector<std::string> databasePaths()
    {
        std::vector<std::string> paths;
        for (const auto& row : database->loadFullCache().paths)
            paths.push_back(row.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    std::vector<std::string> databaseAssets()
    {
        std::vector<std::string> assets;
        for (const auto& row : database->loadFullCache().assets)
            assets.push_back(row.assetID);
        std::sort(assets.begin(), assets.end());
        return assets;
    }
    std::vector<std::string> cachePaths()
    {
        std::vector<std::string> paths;
        for (const auto& entry : cache.allPaths())
            paths.push_back(entry.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    ScanCache cache;
};

}  // namespace

TEST(IsUnder, Table)
{
    struct Case {
        std::string path;
        std::vector<std::string> folders;
        bool under;
    };
    const Case cases[] = {
        {"/a/b/c", {"/a/b"}, true},
        {"/a/b/c", {"/a/b/"}, true},
        {"/a/b", {"/a/b"}, false},  // the folder itself is not under it
        {"/a/bc", {"/a/b"}, false},
        {"/a/b/c", {}, false},
        {"/a/b/c", {"/x", "/a"}, true},
        {"/a", {"/"}, true},
        {"/a/b", {""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SourceManager::isUnder(c.path, c.folders), c.under);
    }
}

TEST_F(ReconcileTest, ADeletedFileLeavesCacheAndDatabase)
{
    record("A", {"/r/a"});
    record("B", {"/r/b", "/r/sub/b2"});
    record("O", {"/elsewhere/o"});
    loadCache();
    LogCapture log;
    ScanRoot other{.url = "/q"};
    reconcile({"/r/a", "/r/b"}, {ScanRoot{.url = "/r"}, other});

    EXPECT_EQ(databasePaths(), (std::vector<std::string>{"/elsewhere/o", "/r/a", "/r/b"}));
    EXPECT_EQ(cachePaths(), databasePaths());
    EXPECT_TRUE(log.contains("INFO", "Reconciled: removed 1 stale paths across 2 roots"));
    EXPECT_TRUE(log.linesContaining("WARNING", "Reconcile: kept").empty());
}

TEST_F(ReconcileTest, AnAssetLeftWithoutPathsGoesFromBoth)
{
    record("A", {"/r/a"});
    record("B", {"/r/b"});
    loadCache();
    reconcile({"/r/b"}, {ScanRoot{.url = "/r"}});
    EXPECT_EQ(databaseAssets(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(cache.hashesForAsset("A"), std::nullopt);
}

TEST_F(ReconcileTest, NothingStaleWritesNoSummaryAndRemovesNoOrphan)
{
    record("A", {"/r/a"});
    // An asset without paths in the database: only a reconcile that removed
    // something runs the orphan cleanup.
    Connection(databasePath).exec("INSERT INTO assets (asset_id, asset_name) VALUES ('ORPHAN', 'o');");
    loadCache();
    LogCapture log;
    reconcile({"/r/a"}, {ScanRoot{.url = "/r"}});
    EXPECT_TRUE(log.linesContaining("INFO", "Reconciled").empty());
    EXPECT_EQ(databaseAssets(), (std::vector<std::string>{"A", "ORPHAN"}));
}

TEST_F(ReconcileTest, RecordsThatTheListingCouldNotSeeAreKept)
{
    record("A", {"/r/locked/a", "/r/nested/n", "/r/locked"});
    record("B", {"/r/gone", "/r/extra/e"});
    loadCache();
    LogCapture log;
    ScanRoot root{.url = "/r", .excludeSubdirectories = {"/r/nested"}};
    // "/r/locked" itself is a record whose path equals the unreadable folder:
    // not under it, so not protected by it.
    reconcile({}, {root}, {"/r/locked", "/other/unreadable"});

    EXPECT_EQ(databasePaths(), (std::vector<std::string>{"/r/locked/a", "/r/nested/n"}));
    EXPECT_EQ(cachePaths(), databasePaths());
    EXPECT_TRUE(log.contains("WARNING", "Reconcile: kept existing records under 2 unreadable directories"));
    EXPECT_TRUE(log.contains("INFO", "Reconciled: removed 3 stale paths across 1 roots"));
}

TEST_F(ReconcileTest, AnUnreadableRootKeepsEverythingAndTheWarningCountsIt)
{
    record("A", {"/r/a", "/r/deep/b"});
    loadCache();
    LogCapture log;
    reconcile({}, {ScanRoot{.url = "/r"}}, {"/r"});
    EXPECT_EQ(databasePaths(), (std::vector<std::string>{"/r/a", "/r/deep/b"}));
    EXPECT_TRUE(log.contains("WARNING", "Reconcile: kept existing records under 1 unreadable directories"));
    EXPECT_TRUE(log.linesContaining("INFO", "Reconciled").empty());
}

TEST_F(ReconcileTest, ALegitimatelyEmptyRootLosesEveryRecord)
{
    record("A", {"/r/a", "/r/deep/b"});
    record("Z", {"/rz/keep"});  // shares the prefix "/r" but is not under the root
    loadCache();
    reconcile({}, {ScanRoot{.url = "/r/"}});
    EXPECT_EQ(databasePaths(), (std::vector<std::string>{"/rz/keep"}));
    EXPECT_THAT(cache.pathsUnder("/r"), IsEmpty());
}

}  // namespace geminor::test
