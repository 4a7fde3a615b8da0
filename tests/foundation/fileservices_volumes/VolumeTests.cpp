// Volume information on real file systems: images made by the test, attached
// to loop devices and mounted (root only; skipped where that is not possible).

#include "foundation/FileServices.h"
#include "foundation/fileservices/FileTree.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using geminor::FileServices;
using geminor::testing::LoopMount;
using geminor::testing::FileTree;

namespace {

// Formats loop images, mounts them inside a temporary tree and compares what FileServices reports
// with what the mkfs and mount options dictate. A table drives the first test, its rows holding
// both the image to build and the expected answers. The second test nests one mount in another,
// and the third walks an ext4 volume and classifies paths on it. A FileTree is declared ahead of
// its LoopMounts, so C++ destroys the mounts before the folder they sit in. A mount that fails
// skips the rest of the test.
struct Row {
    std::string name;
    std::string mountName;  // the folder it is mounted on
    std::vector<std::string> mkfs;
    // Shifted left by 20 to give bytes, so 300 becomes 314,572,800.
    long long megabytes;
    bool readOnly;
    // What supportsClones must say, whatever readOnly holds: the read-only reflink XFS expects
    // true here and still has a refusal.
    bool clones;
    std::string volumeName;
    // The reason clonePrecondition must give. No value means that a clone is possible, so this one
    // field yields both expected results.
    std::optional<std::string> refusal;
};

}  // namespace

TEST(VolumeInfo, LoopMountedVolumes)
{
    // The three XFS rows differ in reflink and read-only state alone, which ties each refusal to
    // its cause. The first mount folder has a space in its name; the kernel's mount table writes
    // that as \040, so code reading the table must decode it to return the right path.
    const std::vector<Row> rows = {
        {"XFS with reflink", "xfs volume", {"mkfs.xfs", "-q", "-f", "-m", "reflink=1", "-L", "Gem XFS"}, 300,
         false, true, "Gem XFS", std::nullopt},
        {"XFS without reflink", "plainxfs", {"mkfs.xfs", "-q", "-f", "-m", "reflink=0", "-L", "PlainXFS"}, 300,
         false, false, "PlainXFS", "Volume 'PlainXFS' does not support clones"},
        {"read-only XFS with reflink", "roxfs", {"mkfs.xfs", "-q", "-f", "-m", "reflink=1", "-L", "RoXFS"}, 300,
         true, true, "RoXFS", "Volume 'RoXFS' is read-only"},
        {"labelled ext4", "ext", {"mkfs.ext4", "-q", "-F", "-L", "DataExt"}, 16, false, false, "DataExt",
         "Volume 'DataExt' does not support clones"},
        // No label: the mount point's last component; the clone reason wins
        // over the read-only one.
        {"read-only ext4 without label", "Backup", {"mkfs.ext4", "-q", "-F"}, 16, true, false, "Backup",
         "Volume 'Backup' does not support clones"},
        {"Btrfs", "btrfs", {"mkfs.btrfs", "-q", "-f", "-L", "GemBtrfs"}, 160, false, true, "GemBtrfs",
         std::nullopt},
    };
    FileTree tree;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopMount volume(row.mkfs, row.megabytes << 20, row.readOnly ? std::vector<std::string>{"ro"}
                                                                     : std::vector<std::string>{},
                         tree.path(row.mountName));
        // This leaves the whole test, not just the row: once one file system cannot be mounted,
        // the rows after it are not tried.
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        // Nothing can be created on a read-only mount, so there the probe stays the top folder and
        // the loop below asks about the same path twice.
        std::string probe = volume.path();
        if (!row.readOnly) {
            std::filesystem::create_directories(volume.path() + "/deep/er");
            probe = volume.path() + "/deep/er/file";
            std::ofstream(probe) << "x";
        }
        // A file two folders down and the mount point itself must give identical answers.
        for (const auto& path : {probe, volume.path()}) {
            SCOPED_TRACE(path);
            auto info = FileServices::volumeInfo(path);
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->supportsClones, row.clones);
            EXPECT_EQ(info->volumeName, row.volumeName);
            EXPECT_EQ(info->volumePath, volume.path());
            EXPECT_EQ(info->isReadOnly, row.readOnly);
            // The two calls must agree: the precondition's reason names the volume by the same
            // name that volumeInfo returned.
            auto [possible, reason] = FileServices::clonePrecondition(path);
            EXPECT_EQ(possible, !row.refusal.has_value());
            EXPECT_EQ(reason, row.refusal);
        }
    }
}

// Three answers are checked while both volumes are mounted or just after: a path on the inner one,
// a link to it from the outer one, and the inner mount point once its volume is gone.
TEST(VolumeInfo, InnerMountWinsOverTheOuterOne)
{
    FileTree tree;
    LoopMount outer({"mkfs.ext4", "-q", "-F", "-L", "Outer"}, 16 << 20, {}, tree.path("outer"));
    if (!outer.mounted())
        GTEST_SKIP() << outer.reason();
    {
        // The block bounds this mount's life: leaving it unmounts the inner volume while the outer
        // one stays.
        LoopMount inner(LoopMount::ext4(), 16 << 20, {}, tree.path("outer/inner"));
        if (!inner.mounted())
            GTEST_SKIP() << inner.reason();
        // Both mount points are prefixes of this path, so the longer one has to win. The trailing
        // "/." must not show up in the volumePath that comes back.
        auto info = FileServices::volumeInfo(inner.path() + "/.");
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->volumePath, inner.path());
        EXPECT_EQ(info->volumeName, "inner");
        // Through a link from the outer volume, the target's volume.
        std::filesystem::create_symlink(inner.path(), outer.path() + "/link");
        // The link itself is stored on the outer volume, so an answer based on its text or on the
        // link's own device would name the wrong one.
        info = FileServices::volumeInfo(outer.path() + "/link");
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->volumePath, inner.path());
    }
    // The path that belonged to the inner volume a moment ago now lies on the outer one. An answer
    // remembered from the calls above would fail here.
    auto info = FileServices::volumeInfo(outer.path() + "/inner");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->volumePath, outer.path());
    EXPECT_EQ(info->volumeName, "Outer");
}

namespace {

// Sorting makes the comparison independent of the order in which the walk finds files. The
// expected lists must therefore be written in byte order, as "Photos/a.jpg" before
// "Photos/lost+found/kept.jpg".
std::vector<std::string> sortedPaths(const FileServices::EnumerationResult& result)
{
    std::vector<std::string> paths;
    for (const auto& file : result.files)
        paths.push_back(file.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

const FileServices::CancellationTest kNeverCancelled = [] { return false; };

}  // namespace

// The lost+found that mkfs.ext4 makes at the top of the volume (root's, mode
// 0700) is the file system's, not the user's: a walk passes over it wherever
// the walk starts above it, and only there. A folder of that name elsewhere,
// or the folder itself given as the root, is listed.
TEST(VolumeLostAndFound, AWalkPassesOverTheVolumesOwnAndListsEveryOther)
{
    FileTree tree;
    LoopMount volume(LoopMount::ext4(), 16 << 20, {}, tree.path("vol"));
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const std::string top = volume.path();
    ASSERT_TRUE(std::filesystem::is_directory(top + "/lost+found")) << "mkfs.ext4 makes it";
    // Without a file in it, a walk that wrongly entered the folder would give the same list as one
    // that passed over it.
    std::ofstream(top + "/lost+found/#12") << "recovered";
    std::filesystem::create_directories(top + "/Photos/lost+found");
    std::ofstream(top + "/Photos/a.jpg") << "a";
    std::ofstream(top + "/Photos/lost+found/kept.jpg") << "k";
    // This one lies beside the mount point, outside the volume, so it must be listed when the walk
    // starts at the tree's root.
    std::filesystem::create_directories(tree.path("lost+found"));
    std::ofstream(tree.path("lost+found/mine.txt")) << "m";

    const std::vector<std::string> volumeFiles = {top + "/Photos/a.jpg", top + "/Photos/lost+found/kept.jpg"};
    struct Case {
        const char* name;
        std::string root;
        std::vector<std::string> files;
    };
    std::vector<std::string> fromAbove = volumeFiles;
    // It goes to the front because the results are sorted: "lost+found" comes before "vol".
    fromAbove.insert(fromAbove.begin(), tree.path("lost+found/mine.txt"));
    const Case cases[] = {
        {"the volume's top folder", top, volumeFiles},
        {"a folder that holds the mount point", tree.root().string(), fromAbove},
        {"a folder of the volume", top + "/Photos", {top + "/Photos/a.jpg", top + "/Photos/lost+found/kept.jpg"}},
        {"the lost+found itself as the root", top + "/lost+found", {top + "/lost+found/#12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = FileServices::enumerateFiles(c.root, {}, 2, kNeverCancelled);
        EXPECT_EQ(sortedPaths(result), c.files);
        // A folder that was passed over must not be reported as one that could not be read.
        EXPECT_TRUE(result.unreadableDirectories.empty());
    }

    struct PathCase {
        std::string path;
        bool volumes;
    };
    // A trailing slash makes no difference, while a file inside the folder does not count as the
    // folder.
    const PathCase paths[] = {
        {top + "/lost+found", true},
        {top + "/lost+found/", true},
        {top + "/Photos/lost+found", false},
        {tree.path("lost+found"), false},
        {top + "/Photos", false},
        {top + "/lost+found/#12", false},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileServices::isVolumeLostAndFound(c.path), c.volumes);
    }
}
