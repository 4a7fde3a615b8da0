#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model/ModelTestSupport.h"
#include "model/CloneDetection.h"
#include "model/GroupBuilding.h"
#include "platform/FileManager.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"
#include "support/LogCapture.h"
#include "support/SeededBytes.h"
#include "support/LoopMount.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using geminor::testing::LoopMount;

// A file whose first 64 KiB are a hole, then `tail`.
void writeWithLeadingHole(const std::string& path, const std::string& tail)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 65536), static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

std::map<std::string, bool> flagsByPath(const std::vector<DuplicateGroup>& groups)
{
    std::map<std::string, bool> flags;
    for (const auto& group : groups)
        for (const auto& copy : group.paths)
            flags[copy.path] = copy.isClone;
    return flags;
}

// The files of one image: a and b share their blocks when the file system
// can clone, c is a plain copy, d is deleted after the scan; two empty files
// and two files that begin with a hole.
struct CloneFixture {
    explicit CloneFixture(const LoopMount& mount) : root(mount / "Source")
    {
        std::filesystem::create_directories(root);
        const auto data = geminor::testing::seededBytes(256 * 1024, 1);
        geminor::testing::writeFile(a(), data);
        canClone = platform::FileManager::cloneFile(a(), b()).ok();
        if (!canClone)
            geminor::testing::writeFile(b(), data);
        geminor::testing::writeFile(c(), data);
        geminor::testing::writeFile(d(), data);
        geminor::testing::writeFile(root + "/empty1", "");
        geminor::testing::writeFile(root + "/empty2", "");
        writeWithLeadingHole(root + "/hole1", geminor::testing::seededBytes(4096, 2));
        writeWithLeadingHole(root + "/hole2", geminor::testing::seededBytes(4096, 2));
        ::sync();
    }
    std::string a() const { return root + "/a.bin"; }
    std::string b() const { return root + "/b.bin"; }
    std::string c() const { return root + "/c.bin"; }
    std::string d() const { return root + "/d.bin"; }

    std::string root;
    bool canClone = false;
};

void runCloneTable(const std::vector<std::string>& mkfs)
{
    LoopMount mount(mkfs, 320LL << 20);
    if (!mount.mounted())
        GTEST_SKIP() << mount.reason();
    CloneFixture files(mount);
    ASSERT_TRUE(files.canClone) << "the image was made to hold clones";
    ModelDatabase store;
    ScanCache cache;
    scanFolder(files.root, *store.database, cache);
    ASSERT_EQ(store.storedClone(files.c()), 0);
    ASSERT_EQ(store.storedClone(files.root + "/hole1"), 0);
    store.setStoredClone(files.c(), true);  // a copy that was once a clone and was rewritten since

    LogCapture log;
    auto groups = buildGroups(store.database->duplicateRows(), 0, {files.root}, *store.database);
    LogManager::shared().flush();
    auto flags = flagsByPath(groups);
    EXPECT_TRUE(flags[files.a()]);
    EXPECT_TRUE(flags[files.b()]);
    EXPECT_FALSE(flags[files.c()]);
    EXPECT_FALSE(flags[files.d()]);
    for (const auto& [path, clone] : flags)
        if (path.find("empty") != std::string::npos || path.find("hole") != std::string::npos) {
            EXPECT_FALSE(clone) << path;
        }
    EXPECT_EQ(store.storedClone(files.a()), 1);
    EXPECT_EQ(store.storedClone(files.b()), 1);
    EXPECT_EQ(store.storedClone(files.c()), 0);
    EXPECT_EQ(store.storedCloneCount(), 2);
    EXPECT_TRUE(log.contains("INFO", files.c()));

    // A copy that cannot be examined (deleted since the scan) keeps the set's
    // stored flags, and the clones found before are not written again.
    std::filesystem::remove(files.d());
    store.setStoredClone(files.c(), true);
    LogCapture second;
    groups = buildGroups(store.database->duplicateRows(), 0, {files.root}, *store.database);
    LogManager::shared().flush();
    flags = flagsByPath(groups);
    EXPECT_TRUE(flags[files.a()]);
    EXPECT_TRUE(flags[files.b()]);
    EXPECT_TRUE(flags[files.c()]);
    EXPECT_EQ(store.storedCloneCount(), 3);
    EXPECT_FALSE(second.contains("INFO", "No longer a clone"));
}

}  // namespace

TEST(CloneDetection, XFSWithReflink)
{
    runCloneTable(LoopMount::xfsWithReflink());
}

TEST(CloneDetection, Btrfs)
{
    runCloneTable({"mkfs.btrfs", "-q", "-f"});
}

// On a file system without clones stored flags are not shown and stay stored.
TEST(CloneDetection, Ext4ShowsNoClonesAndLeavesTheDatabase)
{
    LoopMount mount(LoopMount::ext4(), 320LL << 20);
    if (!mount.mounted())
        GTEST_SKIP() << mount.reason();
    CloneFixture files(mount);
    EXPECT_FALSE(files.canClone);
    ModelDatabase store;
    ScanCache cache;
    scanFolder(files.root, *store.database, cache);
    store.setStoredClone(files.a(), true);
    store.setStoredClone(files.b(), true);
    const auto flags = flagsByPath(buildGroups(store.database->duplicateRows(), 0, {files.root}, *store.database));
    ASSERT_FALSE(flags.empty());
    for (const auto& [path, clone] : flags)
        EXPECT_FALSE(clone) << path;
    EXPECT_EQ(store.storedClone(files.a()), 1);
    EXPECT_EQ(store.storedClone(files.b()), 1);
    EXPECT_EQ(store.storedCloneCount(), 2);
}

// The first copy decides a set's capability: by its source root's volume, or
// by its own volume outside every root.
TEST(CloneDetection, CapabilityByTheFirstCopy)
{
    LoopMount xfs(LoopMount::xfsWithReflink(), 320LL << 20);
    if (!xfs.mounted())
        GTEST_SKIP() << xfs.reason();
    CloneFixture files(xfs);
    ModelDatabase store;  // on the temporary folder's volume, which cannot clone
    const std::string plain = (store.folder.path() / "plain.bin").string();
    geminor::testing::writeFile(plain, "x");

    CloneCapabilityCaches caches;
    EXPECT_TRUE(checkVolumeCloneSupport(files.a(), {files.root}, caches));
    EXPECT_EQ(caches.byRoot.size(), 1u);
    EXPECT_TRUE(checkVolumeCloneSupport(files.a(), {}, caches));  // outside every root: its own mount
    EXPECT_EQ(caches.byMount.count(xfs.path()), 1u);
    EXPECT_FALSE(checkVolumeCloneSupport(plain, {}, caches));
    EXPECT_FALSE(checkVolumeCloneSupport(xfs.path() + "/no/such/file", {"/no-such-root"}, caches));
    EXPECT_EQ(caches.byMount.size(), 2u);  // the failed probe outside every root left nothing

    using Row = ProcessedFilesDatabase::DuplicateRow;
    using Entry = ProcessedFilesDatabase::DuplicatePath;
    const std::vector<Row> rows = {
        {"first-elsewhere", "a.bin", std::nullopt,
         {Entry{plain, 1, false, false}, Entry{files.a(), 1, false, false}, Entry{files.b(), 1, false, false}}},
        {"outside-roots", "a.bin", std::nullopt, {Entry{files.a(), 1, false, false}, Entry{files.b(), 1, false, false}}},
        {"empty-path", "a.bin", std::nullopt, {Entry{"", 1, false, false}, Entry{files.a(), 1, false, false},
                                                Entry{files.b(), 1, false, false}}},
    };
    const auto groups = buildGroups(rows, 0, {"/no-such-root"}, *store.database);
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& copy : groups[0].paths)
        EXPECT_FALSE(copy.isClone) << copy.path;
    EXPECT_TRUE(groups[1].paths[0].isClone);
    EXPECT_TRUE(groups[1].paths[1].isClone);
    for (const auto& copy : groups[2].paths)
        EXPECT_FALSE(copy.isClone) << copy.path;
}

}  // namespace geminor::test
