// Volume information on real file systems: images made by the test, attached
// to loop devices and mounted (root only; skipped where that is not possible).

#include "foundation/FileServices.h"
#include "foundation/fileservices/FileTree.h"
#include "platform/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using geminor::FileServices;
using geminor::platform::runProcess;
using geminor::testing::FileTree;

namespace {

// A file-system image mounted on a loop device for the lifetime of the object.
class LoopVolume {
public:
    LoopVolume(const FileTree& tree, const std::string& mountName, std::vector<std::string> mkfs,
               std::uint64_t megabytes, bool readOnly)
    {
        if (::geteuid() != 0) {
            skipReason_ = "mounting loop images needs root";
            return;
        }
        if (!std::filesystem::exists("/dev/loop-control")) {
            skipReason_ = "no loop devices (/dev/loop-control is missing)";
            return;
        }
        if (!std::filesystem::exists(mkfs.front())) {
            skipReason_ = mkfs.front() + " is not installed";
            return;
        }
        const std::string image = tree.path(mountName + ".img");
        std::filesystem::resize_file(tree.file(mountName + ".img", ""), megabytes << 20);
        mkfs.push_back(image);
        auto made = runProcess(mkfs);
        if (!made.succeeded()) {
            skipReason_ = "cannot make the image: " + made.failure + made.errorOutput;
            return;
        }
        mountPoint_ = tree.folder(mountName);
        auto mounted = runProcess({"/usr/bin/mount", "-o", readOnly ? "loop,ro" : "loop", image, mountPoint_});
        if (!mounted.succeeded()) {
            skipReason_ = "cannot mount a loop image here: " + mounted.failure + mounted.errorOutput;
            return;
        }
        mounted_ = true;
    }
    ~LoopVolume()
    {
        if (mounted_ && !runProcess({"/usr/bin/umount", mountPoint_}).succeeded())
            runProcess({"/usr/bin/umount", "-l", mountPoint_});
    }
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    const std::string& skipReason() const { return skipReason_; }
    const std::string& mountPoint() const { return mountPoint_; }

private:
    std::string skipReason_;
    std::string mountPoint_;
    bool mounted_ = false;
};

struct Row {
    std::string name;
    std::string mountName;  // the folder it is mounted on
    std::vector<std::string> mkfs;
    std::uint64_t megabytes;
    bool readOnly;
    bool clones;
    std::string volumeName;
    std::optional<std::string> refusal;
};

}  // namespace

TEST(VolumeInfo, LoopMountedVolumes)
{
    const std::vector<Row> rows = {
        {"XFS with reflink", "xfs volume", {"/usr/sbin/mkfs.xfs", "-q", "-m", "reflink=1", "-L", "Gem XFS"}, 300,
         false, true, "Gem XFS", std::nullopt},
        {"XFS without reflink", "plainxfs", {"/usr/sbin/mkfs.xfs", "-q", "-m", "reflink=0", "-L", "PlainXFS"}, 300,
         false, false, "PlainXFS", "Volume 'PlainXFS' does not support clones"},
        {"read-only XFS with reflink", "roxfs", {"/usr/sbin/mkfs.xfs", "-q", "-m", "reflink=1", "-L", "RoXFS"}, 300,
         true, true, "RoXFS", "Volume 'RoXFS' is read-only"},
        {"labelled ext4", "ext", {"/usr/sbin/mkfs.ext4", "-q", "-L", "DataExt"}, 16, false, false, "DataExt",
         "Volume 'DataExt' does not support clones"},
        // No label: the mount point's last component; the clone reason wins
        // over the read-only one.
        {"read-only ext4 without label", "Backup", {"/usr/sbin/mkfs.ext4", "-q"}, 16, true, false, "Backup",
         "Volume 'Backup' does not support clones"},
        {"Btrfs", "btrfs", {"/usr/sbin/mkfs.btrfs", "-q", "-L", "GemBtrfs"}, 160, false, true, "GemBtrfs",
         std::nullopt},
    };
    FileTree tree;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopVolume volume(tree, row.mountName, row.mkfs, row.megabytes, row.readOnly);
        if (!volume.skipReason().empty())
            GTEST_SKIP() << volume.skipReason();
        std::string probe = volume.mountPoint();
        if (!row.readOnly) {
            std::filesystem::create_directories(volume.mountPoint() + "/deep/er");
            probe = volume.mountPoint() + "/deep/er/file";
            std::ofstream(probe) << "x";
        }
        for (const auto& path : {probe, volume.mountPoint()}) {
            SCOPED_TRACE(path);
            auto info = FileServices::volumeInfo(path);
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->isAPFS, row.clones);
            EXPECT_EQ(info->volumeName, row.volumeName);
            EXPECT_EQ(info->volumePath, volume.mountPoint());
            EXPECT_EQ(info->isReadOnly, row.readOnly);
            auto [possible, reason] = FileServices::clonePrecondition(path);
            EXPECT_EQ(possible, !row.refusal.has_value());
            EXPECT_EQ(reason, row.refusal);
        }
    }
}

TEST(VolumeInfo, InnerMountWinsOverTheOuterOne)
{
    FileTree tree;
    LoopVolume outer(tree, "outer", {"/usr/sbin/mkfs.ext4", "-q", "-L", "Outer"}, 16, false);
    if (!outer.skipReason().empty())
        GTEST_SKIP() << outer.skipReason();
    std::filesystem::create_directories(outer.mountPoint() + "/inner");
    {
        LoopVolume inner(tree, "outer/inner", {"/usr/sbin/mkfs.ext4", "-q"}, 16, false);
        if (!inner.skipReason().empty())
            GTEST_SKIP() << inner.skipReason();
        auto info = FileServices::volumeInfo(inner.mountPoint() + "/.");
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->volumePath, inner.mountPoint());
        EXPECT_EQ(info->volumeName, "inner");
        // Through a link from the outer volume, the target's volume.
        std::filesystem::create_symlink(inner.mountPoint(), outer.mountPoint() + "/link");
        info = FileServices::volumeInfo(outer.mountPoint() + "/link");
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->volumePath, inner.mountPoint());
    }
    auto info = FileServices::volumeInfo(outer.mountPoint() + "/inner");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->volumePath, outer.mountPoint());
    EXPECT_EQ(info->volumeName, "Outer");
}
