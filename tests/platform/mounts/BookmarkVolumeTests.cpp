/*
 * Checks when a bookmarked folder still counts as present after volumes were mounted or unmounted
 * around it. Each case prepares a folder, bookmarks it, changes the mounts or links and then
 * resolves the bookmark, which gives either the original path or an error that names the missing
 * volume. The volumes are small in-memory file systems, so the test needs root and is skipped
 * otherwise.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Bookmark.h"
#include "support/TestFiles.h"

namespace geminor::test {

namespace {

namespace bookmark = platform::Bookmark;
namespace fs = std::filesystem;

bool mountMemory(const std::string& path)
{
    // A tmpfs starts out empty each time, so mounting again at the same place gives a new file
    // system and not the earlier one.
    return ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
}

}  // namespace

// A bookmark of a folder that a volume held, against what the path shows
// after the volume went or came: the bare mount point beneath an unmounted
// volume is not the folder; a volume mounted there again, or a link at the
// path to another disk, still is.
TEST(BookmarkOnVolumes, TheMountPointOfAnUnmountedVolumeIsNotTheFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    struct Case {
        const char* name;
        // Makes the folder, given the test's folder; returns its path.
        std::function<std::string(const fs::path&)> before;
        // What happens to it after it was bookmarked.
        std::function<void(const fs::path&)> after;
        bool resolves;
    };
    const std::vector<Case> cases = {
        {"a volume's root, unmounted",
         [](const fs::path& top) {
             fs::create_directory(top / "Volume");
             // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a
             // function that returns a value.
             EXPECT_TRUE(mountMemory(top / "Volume"));
             return (top / "Volume").string();
         },
         [](const fs::path& top) { EXPECT_EQ(::umount((top / "Volume").c_str()), 0); }, false},
        {"a volume's root, unmounted and mounted again",
         [](const fs::path& top) {
             fs::create_directory(top / "Volume");
             EXPECT_TRUE(mountMemory(top / "Volume"));
             return (top / "Volume").string();
         },
         [](const fs::path& top) {
             EXPECT_EQ(::umount((top / "Volume").c_str()), 0);
             // The second volume shares nothing with the first but its place, so resolving can't
             // depend on finding the same file system or its contents.
             EXPECT_TRUE(mountMemory(top / "Volume"));
         },
         true},
        {"a folder of an unmounted volume, its name also beneath",
         [](const fs::path& top) {
             fs::create_directory(top / "Volume");
             EXPECT_TRUE(mountMemory(top / "Volume"));
             // Created on the volume, so it disappears from the path with the unmount.
             fs::create_directory(top / "Volume" / "Photos");
             return (top / "Volume" / "Photos").string();
         },
         [](const fs::path& top) {
             EXPECT_EQ(::umount((top / "Volume").c_str()), 0);
             // Recreates the name on the disk beneath. The path exists again, so a plain existence
             // check would wrongly accept it.
             fs::create_directory(top / "Volume" / "Photos");
         },
         false},
        {"a volume mounted on the folder",
         [](const fs::path& top) {
             // The folder starts on the ordinary disk and is covered by a mount afterwards: the
             // reverse of the first case, and one that must still resolve.
             fs::create_directory(top / "Photos");
             return (top / "Photos").string();
         },
         [](const fs::path& top) { EXPECT_TRUE(mountMemory(top / "Photos")); }, true},
        {"the folder replaced by a link to another volume",
         [](const fs::path& top) {
             fs::create_directory(top / "Photos");
             fs::create_directory(top / "Volume");
             EXPECT_TRUE(mountMemory(top / "Volume"));
             fs::create_directory(top / "Volume" / "Moved");
             return (top / "Photos").string();
         },
         [](const fs::path& top) {
             fs::remove(top / "Photos");
             // The bookmarked path now leads to another file system through a link. That is
             // accepted, as the path isn't a bare mount point.
             fs::create_directory_symlink(top / "Volume" / "Moved", top / "Photos");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        geminor::testing::TempFolder top("geminor-bookmark-volume");
        const auto path = c.before(top.path());
        std::string error;
        const auto data = bookmark::create(path, error);
        ASSERT_TRUE(data) << error;
        c.after(top.path());
        // Cleared so that the check below sees just what resolve() reports.
        error.clear();
        const auto resolved = bookmark::resolve(*data, error);
        EXPECT_EQ(resolved.has_value(), c.resolves) << error;
        if (resolved) {
            // For the linked folder too, the result is the path as it was bookmarked and not the
            // link's target.
            EXPECT_EQ(resolved->path, path);
        } else {
            EXPECT_EQ(error, path + ": the volume that held it is not mounted");
        }
        // Takes down whatever the case left mounted before `top` goes out of scope. Mounts can be
        // stacked on one path, so each name is unmounted until the call fails, which it also does
        // for a name that is missing or not a mount point.
        for (const auto* name : {"Photos", "Volume"}) {
            while (::umount((top.path() / name).c_str()) == 0) {
            }
        }
    }
}

}  // namespace geminor::test
