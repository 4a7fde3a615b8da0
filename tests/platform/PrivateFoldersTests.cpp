// The folders the application keeps for itself below the user's XDG folders:
// made owner-only with their missing parents whatever the umask, and those an
// earlier version opened to everyone restricted, never through a link and
// never somebody else's.

#include "platform/FileManager.h"

#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fm = geminor::platform::FileManager;
using geminor::testing::ScopedUmask;
using geminor::testing::TempFolder;

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}  // namespace

TEST(PrivateFolders, AreMadeWithTheirParentsOwnerOnlyWhateverTheUmask)
{
    ScopedUmask umask(022);
    TempFolder temp;
    ASSERT_TRUE(fm::createDirectory(temp / "a/b/c", 0700));
    for (const char* folder : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(modeOf(temp / folder), 0700u) << folder;

    // An existing folder is success and keeps its mode; the plain call still
    // makes what any program makes.
    ASSERT_EQ(::mkdir((temp / "open").c_str(), 0755), 0);
    EXPECT_TRUE(fm::createDirectory(temp / "open", 0700));
    EXPECT_EQ(modeOf(temp / "open"), 0755u);
    EXPECT_TRUE(fm::createDirectory(temp / "plain"));
    EXPECT_EQ(modeOf(temp / "plain"), 0755u);
}

TEST(PrivateFolders, RestrictingTakesOthersOffOnlyAFolderOfOurs)
{
    TempFolder temp;
    struct Case {
        const char* what;
        std::string path;
        int code;           // of the restriction
        std::string looked; // the item whose mode is checked afterwards
        mode_t mode;        // its mode afterwards
    };
    ASSERT_EQ(::mkdir((temp / "open").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((temp / "group").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((temp / "group").c_str(), 02750), 0);
    ASSERT_EQ(::mkdir((temp / "private").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((temp / "target").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((temp / "target").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((temp / "target").c_str(), (temp / "link").c_str()), 0);
    geminor::testing::writeFile(temp / "file", "x");
    ASSERT_EQ(::chmod((temp / "file").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((temp / "theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((temp / "theirs").c_str(), 0755), 0);
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    ASSERT_EQ(::chown((temp / "theirs").c_str(), other, other), 0) << "the test runs as root";
    const Case cases[] = {
        {"a folder open to everyone", temp / "open", 0, temp / "open", 0700},
        {"a folder open to its group keeps its set-group-ID bit", temp / "group", 0, temp / "group", 02700},
        {"a private folder", temp / "private", 0, temp / "private", 0700},
        {"a link to a folder is not followed", temp / "link", ENOTDIR, temp / "target", 0755},
        {"a file", temp / "file", ENOTDIR, temp / "file", 0644},
        {"somebody else's folder", temp / "theirs", EPERM, temp / "theirs", 0755},
        {"nothing", temp / "missing", ENOENT, temp / "open", 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fm::restrictFolderToOwner(c.path).code, c.code);
        EXPECT_EQ(modeOf(c.looked), c.mode);
    }
}
