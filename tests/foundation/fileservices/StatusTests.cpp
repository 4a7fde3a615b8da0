/*
 * Checks what FileServices reports about single paths: file status, the volume a path is on, and
 * whether it belongs to the operating system. Status values are set on a temporary file or read
 * back through the system's own stat. System path answers are checked against folders of the
 * running machine, so cases that depend on its layout or on root rights are added only where they
 * apply. The excluded folder list must agree with isSystemPath.
 */
#include "foundation/FileServices.h"
#include "foundation/fileservices/FileTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using geminor::FileServices;
using geminor::systemExcludedDirectories;
using geminor::testing::FileTree;

TEST(FileStatus, FollowsLinksAndFailsForMissingPaths)
{
    FileTree tree;
    const auto file = tree.file("file", "12345");
    const auto link = tree.link("link", file);
    // The access time is left alone; the modification time gets a quarter second, which a double
    // holds exactly, so a dropped or misscaled nanosecond part shows up.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    struct stat status {};
    // Read after the time and mode are set. Inode, device and group come from here because the
    // test can't choose them; a new file's group may come from its folder.
    ASSERT_EQ(::stat(file.c_str(), &status), 0);

    // The link must give the same values as the file. Without following it, the type bits in the
    // mode would be those of a link.
    for (const auto& path : {file, link}) {
        SCOPED_TRACE(path);
        auto result = FileServices::stat(path);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->fileSize, 5u);
        EXPECT_EQ(result->inode, status.st_ino);
        EXPECT_EQ(result->deviceID, static_cast<std::int32_t>(status.st_dev));
        EXPECT_DOUBLE_EQ(result->modDateEpoch, 1'700'000'000.25);
        EXPECT_EQ(result->mode, S_IFREG | 0640);
        EXPECT_EQ(result->uid, ::getuid());
        EXPECT_EQ(result->gid, status.st_gid);
    }
    EXPECT_FALSE(FileServices::stat(tree.path("missing")).has_value());
    EXPECT_FALSE(FileServices::stat(tree.link("dangling", "nowhere")).has_value());
}

TEST(FileStatus, VolumeOfAPathAndOfNothing)
{
    FileTree tree;
    const auto file = tree.file("file");
    auto info = FileServices::volumeInfo(file);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->volumePath.empty());
    // A starts-with test. The slash keeps "/data" from matching "/database/x", and the root volume
    // is handled apart because adding one there would give "//".
    EXPECT_EQ(file.rfind(info->volumePath == "/" ? "/" : info->volumePath + "/", 0), 0u);
    EXPECT_FALSE(info->volumeName.empty());

    auto root = FileServices::volumeInfo("/");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->volumePath, "/");
    EXPECT_FALSE(root->volumeName.empty());  // the label, else "Root"

    EXPECT_FALSE(FileServices::volumeInfo(tree.path("missing")).has_value());
    auto [possible, reason] = FileServices::clonePrecondition(tree.path("missing"));
    EXPECT_FALSE(possible);
    EXPECT_EQ(reason, "Path does not exist");
    EXPECT_EQ(FileServices::cloneCheckPath(file), file);
}

TEST(SystemPaths, OperatingSystemFoldersKernelFileSystemsAndLinks)
{
    FileTree tree;
    // A missing path and a link both count as system paths, even when the link leads to an
    // ordinary folder. "/" itself does not.
    std::vector<std::pair<std::string, bool>> cases = {
        {"/proc", true},
        {"/sys/kernel", true},
        {"/usr", true},
        {"/usr/share", true},
        {"/etc", true},
        {"/", false},
        {tree.path("missing"), true},
        {tree.link("link", tree.root().string()), true},
    };
    for (const char* dataFolder : {"/home", "/mnt", "/media", "/opt", "/srv"}) {
        struct stat status {};
        // Uses lstat because a data folder that is absent or is itself a link would be answered
        // with true, as in the cases above. Only real folders are expected to give false.
        if (::lstat(dataFolder, &status) == 0 && S_ISDIR(status.st_mode))
            cases.emplace_back(dataFolder, false);
    }
    if (::geteuid() == 0) {
        // Under /tmp, a folder is a system location only when root owns it.
        const auto owned = tree.folder("root-owned");
        const auto users = tree.folder("user-owned");
        // Changing the owner needs root rights. The two folders are alike except for their owner,
        // so only that can explain different answers.
        ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
        if (tree.root().string().rfind("/tmp/", 0) == 0) {
            cases.emplace_back(owned, true);
            cases.emplace_back(users, false);
        }
    }
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FileServices::isSystemPath(path), expected);
    }
}

TEST(SystemPaths, ExcludedTopLevelFolders)
{
    const auto folders = systemExcludedDirectories();
    const std::set<std::string> unique(folders.begin(), folders.end());
    // Equal sizes mean that the list holds no folder twice.
    EXPECT_EQ(unique.size(), folders.size());
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        // The last slash must also be the first character, so "/usr" passes and "/usr/share"
        // doesn't. A bare "/" would pass too, but fails the isSystemPath check below.
        EXPECT_EQ(folder.rfind('/'), 0u);       // directly below "/"
        EXPECT_NE(folder[1], '.');              // never a hidden entry
        EXPECT_TRUE(FileServices::isSystemPath(folder));
    }
    for (const char* expected : {"/proc", "/sys", "/usr", "/etc"})
        EXPECT_TRUE(unique.count(expected)) << expected;
    EXPECT_FALSE(unique.count("/home"));
}
