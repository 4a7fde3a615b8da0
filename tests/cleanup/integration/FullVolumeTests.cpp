// Removals and replacements that run out of room: a recovery folder that is
// another, small file system mounted in the source folder, a volume without
// free inodes, and a clone on a volume without free blocks.

#include "cleanup/Removal.h"
#include "cleanup/Replacement.h"

#include "cleanup/CleanupFakes.h"
#include "support/LoopMount.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include "foundation/FileServices.h"

#include <fcntl.h>
#include <random>
#include <set>
#include <sys/statvfs.h>
#include <unistd.h>

namespace geminor {
namespace {

using testing::FailingTrash;
using testing::LoopMount;
using testing::pathExists;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

TEST(FullVolumeTests, ARecoveryFolderOnAnotherVolumeTakesACopyOrLeavesTheFile)
{
    TempFolder source("geminor-nested");
    const std::string recovery = source / "Geminor-Trash";
    LoopMount small(LoopMount::ext4(), 8LL << 20, {}, recovery);
    if (!small.mounted())
        GTEST_SKIP() << small.reason();
    const std::string fits = source / "album/fits.bin";
    const std::string tooLarge = source / "album/too-large.bin";
    writeFile(fits, std::string(512 * 1024, 'f'));
    writeFile(tooLarge, std::string(16 << 20, 'l'));
    FailingTrash failing;
    auto services = testing::servicesWith();
    services.trash = &failing;

    auto moved = trashOrRecover(fits, true, {source.path().string()}, services);
    EXPECT_TRUE(moved.success) << moved.error.value_or("");
    EXPECT_EQ(moved.recoveryPath, recovery + "/fits.bin");
    EXPECT_EQ(readFile(recovery + "/fits.bin"), std::string(512 * 1024, 'f'));
    EXPECT_FALSE(pathExists(fits));

    auto full = trashOrRecover(tooLarge, true, {source.path().string()}, services);
    EXPECT_FALSE(full.success);
    EXPECT_NE(full.error.value_or("").find("No space left on device"), std::string::npos) << *full.error;
    EXPECT_EQ(full.error.value_or("").rfind("Move to recovery folder failed: ", 0), 0U) << *full.error;
    EXPECT_EQ(readFile(tooLarge).size(), 16U << 20);
    EXPECT_FALSE(pathExists(recovery + "/too-large.bin"));
}

TEST(FullVolumeTests, ALinkThatCannotBeMadeForWantOfInodesLeavesTheDuplicate)
{
    // A tiny inode table, used up by files before the replacement.
    LoopMount volume({"mkfs.ext4", "-q", "-F", "-N", "64"}, 8LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const std::string primary = volume / "primary.jpg";
    const std::string duplicate = volume / "copy.jpg";
    writeFile(primary, "shared");
    writeFile(duplicate, "shared");
    testing::useEveryInode(volume.path());

    auto result = replaceWithSymlink(duplicate, primary, false, {volume.path()}, testing::servicesWith());

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error.value_or("").rfind("Failed to create symlink: ", 0), 0U) << *result.error;
    EXPECT_NE(result.error->find("No space left on device"), std::string::npos) << *result.error;
    // The link is the duplicate's: the text names it, not the hidden name
    // the link was being made under.
    EXPECT_NE(result.error->find(duplicate), std::string::npos) << *result.error;
    EXPECT_EQ(result.error->find(".geminor-"), std::string::npos) << *result.error;
    EXPECT_EQ(readFile(duplicate), "shared");
    EXPECT_FALSE(std::filesystem::is_symlink(duplicate));
    for (auto& entry : std::filesystem::directory_iterator(volume.path()))
        EXPECT_EQ(entry.path().filename().string().find(".geminor-pending"), std::string::npos);
}

TEST(FullVolumeTests, ACloneOnAFullVolumeSucceedsOrFailsWithTheDuplicateIntact)
{
    LoopMount volume(LoopMount::xfsWithReflink(), 320LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    std::filesystem::create_directories(volume / "copies");
    const std::string primary = volume / "primary.bin";
    const std::string duplicate = volume / "copies/photo.bin";
    std::mt19937 random(86);
    std::string contents(1 << 20, '\0');
    for (auto& byte : contents)
        byte = static_cast<char>(random());
    writeFile(primary, contents);
    writeFile(duplicate, contents);
    auto seen = FileServices::stat(primary);
    ASSERT_TRUE(seen);
    testing::fillVolume(volume.path());

    auto result = replaceWithClone(duplicate, primary, stampOf(*seen), false, {volume.path()}, testing::servicesWith());

    // Whatever the file system allows, the path holds the bytes and no
    // hidden clone is left behind.
    EXPECT_EQ(readFile(duplicate), contents);
    EXPECT_FALSE(std::filesystem::is_symlink(duplicate));
    EXPECT_EQ(readFile(primary), contents);
    std::set<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(volume / "copies"))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"photo.bin"}));
    if (result) {
        // The original went to the volume's Trash.
        bool trashed = false;
        if (pathExists(volume / ".Trash-0/files"))
            for (auto& entry : std::filesystem::directory_iterator(volume / ".Trash-0/files"))
                trashed = trashed || readFile(entry.path().string()) == contents;
        EXPECT_TRUE(trashed);
    } else {
        // Nothing was removed: no clone (1), or the original could not be
        // trashed and was exchanged back (2).
        EXPECT_TRUE(result.error().code == 1 || result.error().code == 2)
            << result.error().code << " " << result.error().description;
    }
}

}  // namespace
}  // namespace geminor
