/*
 * Drives reconcileStaleRecords() against a real database and the cache loaded from it, comparing
 * the two afterwards because a removal has to reach both. A test records paths, loads the cache,
 * then reconciles with a listing that lacks some of them; that order matters, since recording
 * writes to the database alone. What decides a record's fate is whether its path lies under a
 * scanned root and outside the excluded and unreadable folders. The last test replaces the made-up
 * listing with one taken in an unprivileged child process, which hands its findings back as text.
 */
#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

namespace geminor::test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The size equals the 100 bytes that record() gives to added paths. The remaining fields keep
// their defaults, so listings made here differ by path alone.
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
        // The first path creates the asset and the others are attached to the same ID afterwards.
        // The list must not be empty, because front() on an empty vector is undefined.
        insert(assetID, paths.front());
        for (std::size_t i = 1; i < paths.size(); ++i)
            onQueue([&] { database->addPath(assetID, paths[i], 100, platform::Date(1000.0)); });
    }

    // Takes a snapshot: a path recorded after this call is in the database but unknown to the
    // cache, so call it after the last record() and before reconcile().
    void loadCache() { cache.load(database->loadFullCache(), cache.epoch(), false); }

    // Listed paths stand for what discovery found, and a recorded path under a root but absent
    // from them is a candidate for removal. Leaving `unreadable` out means that the whole of every
    // root could be read.
    void reconcile(const std::vector<std::string>& listedPaths, const std::vector<ScanRoot>& roots,
                   const std::vector<std::string>& unreadable = {})
    {
        std::vector<SourceManager::DiscoveredFile> listed;
        for (const auto& path : listedPaths)
            listed.push_back(listedFile(path));
        SourceManager::reconcileStaleRecords(listed, roots, unreadable, *database, cache);
    }

    // Sorted, so that comparisons with a literal list or with cachePaths() do not depend on row
    // order. Expected lists must be written in sorted order too.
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

    // Starts empty in each test, as GoogleTest builds a new fixture object per test.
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
    // The boundary must fall on a path separator: "/a/bc" begins with the text "/a/b" but
    // continues with "c", so it is a sibling. A trailing slash on the folder changes nothing, one
    // matching folder in the list is enough, and an empty folder name matches no path.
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

// Of the four recorded paths, "/r/sub/b2" is the one that lies under a root and is not listed.
// "/elsewhere/o" is not listed either, but no root covers it, so this scan has no say about it.
// Asset B survives through its other path.
TEST_F(ReconcileTest, ADeletedFileLeavesCacheAndDatabase)
{
    record("A", {"/r/a"});
    record("B", {"/r/b", "/r/sub/b2"});
    record("O", {"/elsewhere/o"});
    loadCache();
    LogCapture log;
    // A root without records: it removes nothing, yet the summary counts it, hence "2 roots".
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
    // Removing the last path must take the asset along in both stores; a leftover asset in the
    // cache would still answer hashesForAsset() with a value.
    EXPECT_EQ(databaseAssets(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(cache.hashesForAsset("A"), std::nullopt);
}

// The orphan serves as a probe: if the cleanup ran although nothing was stale, it would be gone
// from the final list.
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

// Five paths are recorded and none is listed. "/r/locked/a" is kept by the unreadable folder and
// "/r/nested/n" by the root's exclusion, which leaves "/r/locked", "/r/gone" and "/r/extra/e" as
// the three removals. The warning says 2 because it also counts the unreadable folder outside the
// root.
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
    // The root itself is the unreadable folder, so an empty listing says nothing about the files
    // below it. Compare the next test, where the same empty listing without an unreadable folder
    // means that the files are gone.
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
    // The root is given with a trailing slash, which must neither hide "/r/a" from the match nor
    // let "/rz/keep" in.
    reconcile({}, {ScanRoot{.url = "/r/"}});
    EXPECT_EQ(databasePaths(), (std::vector<std::string>{"/rz/keep"}));
    EXPECT_THAT(cache.pathsUnder("/r"), IsEmpty());
}

}  // namespace geminor::test

namespace geminor::test {

namespace {

// What the listing step found, as the unprivileged child hands it back.
struct ChildDiscovery {
    std::vector<SourceManager::DiscoveredFile> files;
    std::vector<std::string> unreadable;
    std::vector<std::string> emptyListingRoots;
};

// Writes one line per finding: a letter for its kind, a tab, the path and, for files, three
// numbers. Nothing is escaped, so paths must hold no tab or newline. parse() reads the fields back
// in this same order, and the two have to change together.
std::string describe(const SourceManager::Discovery& discovery)
{
    std::ostringstream out;
    for (const auto& file : discovery.files)
        out << "F\t" << file.path << '\t' << file.fileSize << '\t' << file.deviceID << '\t' << file.inode << '\n';
    for (const auto& folder : discovery.unreadableDirectories)
        out << "U\t" << folder << '\n';
    for (const auto& root : discovery.emptyListingRoots)
        out << "E\t" << root << '\n';
    return out.str();
}

ChildDiscovery parse(const std::string& text)
{
    ChildDiscovery result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind, path;
        // Splitting at tabs rather than at spaces keeps a path with spaces whole. For "U" and "E"
        // lines there is no second tab, so the path runs to the end of the line.
        std::getline(fields, kind, '\t');
        std::getline(fields, path, '\t');
        if (kind == "F") {
            SourceManager::DiscoveredFile file;
            file.path = path;
            // The stream stands just after the path's tab, and extraction skips the tabs between
            // the numbers.
            fields >> file.fileSize >> file.deviceID >> file.inode;
            result.files.push_back(file);
        } else if (kind == "U") {
            result.unreadable.push_back(path);
        } else if (kind == "E") {
            result.emptyListingRoots.push_back(path);
        }
    }
    return result;
}

}  // namespace

// A whole listing, filter and reconcile over a real tree, listed by a user
// who cannot read two of its folders.
TEST_F(ReconcileTest, ARealTreeKeepsWhatTheListingCouldNotSeeAndLosesTheRest)
{
    // The folder is opened to other users next, so that the unprivileged child can pass through it
    // to the two roots.
    geminor::testing::TempFolder tree("geminor-reconcile");
    ::chmod(tree.path().c_str(), 0755);
    const std::string photos = tree / "photos";
    const std::string vault = tree / "vault";
    auto write = [](const std::string& path, std::size_t size) { geminor::testing::writeFile(path, std::string(size, 'x')); };
    write(photos + "/keep.jpg", 200);
    // A second name for the same inode. Discovery lists both names, and the one-path-per-file
    // filter later has to drop this one.
    ASSERT_EQ(::link((photos + "/keep.jpg").c_str(), (photos + "/twin.jpg").c_str()), 0);
    write(photos + "/small.jpg", 10);
    write(photos + "/x.tmp", 200);
    write(photos + "/locked/inner.jpg", 200);
    write(photos + "/nested/n.jpg", 200);
    write(photos + "/skipme/s.jpg", 200);
    write(vault + "/v.jpg", 200);
    ::chmod((photos + "/locked").c_str(), 0);
    ::chmod(vault.c_str(), 0);

    const std::vector<std::string> recorded = {
        photos + "/keep.jpg",      photos + "/twin.jpg",      photos + "/small.jpg", photos + "/x.tmp",
        photos + "/locked/inner.jpg", photos + "/nested/n.jpg", photos + "/skipme/s.jpg",
        photos + "/deleted.jpg",   vault + "/v.jpg"};
    // Every path gets an asset of its own, so each removed path also leaves one orphaned asset
    // behind.
    for (std::size_t i = 0; i < recorded.size(); ++i)
        record("A" + std::to_string(i), {recorded[i]});
    loadCache();

    const std::vector<ScanRoot> roots = {
        ScanRoot{.url = photos, .excludeSubdirectories = {photos + "/nested"}, .guardsAgainstEmptyListing = true},
        ScanRoot{.url = vault, .guardsAgainstEmptyListing = true}};
    // The listing runs as another user because mode 0 does not stop root from reading a folder. It
    // returns text, since objects built in the child do not reach this process. Both modes are
    // restored afterwards so that the tree can be removed.
    auto text = geminor::testing::runUnprivileged([&] {
        ScanCache childCache;
        SourceManager::DiscoveryRequest request;
        request.roots = roots;
        // This exclusion is known to discovery but is not part of the root. Reconcile therefore
        // does not protect "skipme" as it does "nested", and the record in it is removed.
        request.extraExcludedDirectories = {photos + "/skipme"};
        request.minimumFileSize = 100;
        return describe(SourceManager::discoverRoots(request, childCache));
    });
    ::chmod((photos + "/locked").c_str(), 0755);
    ::chmod(vault.c_str(), 0755);
    ASSERT_TRUE(text);
    auto found = parse(*text);
    EXPECT_THAT(found.unreadable, ::testing::UnorderedElementsAre(photos + "/locked", vault));
    EXPECT_THAT(found.emptyListingRoots, IsEmpty()) << "a root that cannot be listed is unreadable, not empty";

    // The driver's filters: the default patterns, then one path per file.
    std::vector<SourceManager::DiscoveredFile> kept;
    // Mind the sense of the result: true means that the file stays. Here it drops "x.tmp";
    // "small.jpg" was already left out by the minimum size of 100.
    for (const auto& file : found.files)
        if (SourceManager::matchesExcludePatterns(file.path, {}, {".*", "*.tmp", ".DS_Store"}))
            kept.push_back(file);
    std::vector<SourceManager::ListedEntry> entries;
    for (const auto& file : kept)
        entries.push_back({file.path, file.deviceID, file.inode});
    std::vector<SourceManager::DiscoveredFile> listed;
    // The indices refer to `entries`, which was filled in the order of `kept`, so they are valid
    // for both vectors. Of the two names of one inode, "keep.jpg" stays.
    for (auto index : SourceManager::markRepeatedPaths(entries, {}).kept)
        listed.push_back(kept[index]);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, photos + "/keep.jpg");

    LogCapture log;
    // Nine records minus four survivors gives the five removals: the twin, the small file, the
    // temporary file, the one in "skipme" and the deleted one. The first three still exist on
    // disk, but a file that the filters rejected is not in the listing and so counts as stale.
    SourceManager::reconcileStaleRecords(listed, roots, found.unreadable, *database, cache);
    const std::vector<std::string> survivors = {photos + "/keep.jpg", photos + "/locked/inner.jpg",
                                                photos + "/nested/n.jpg", vault + "/v.jpg"};
    EXPECT_EQ(databasePaths(), survivors);
    EXPECT_EQ(cachePaths(), survivors);
    EXPECT_TRUE(log.contains("WARNING", "Reconcile: kept existing records under 2 unreadable directories"));
    EXPECT_TRUE(log.contains("INFO", "Reconciled: removed 5 stale paths across 2 roots"));
    EXPECT_TRUE(log.contains("INFO", "Removed 5 orphaned assets"));
}

}  // namespace geminor::test
