/*
 * Checks which paths count as immutable, using real inode flags on files, a folder and a link. The
 * flags are set first, the answers are compared only if all could be set, and the flags are
 * cleared before the test ends or skips.
 */
#include "platform/VolumeInfo.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using geminor::platform::isImmutable;

namespace {

// Sets (or clears, with 0) the inode flags of a file or folder; false when the
// file system or the caller's rights do not allow it.
bool setFlags(const std::string& path, int flags)
{
    // Read access is enough for the flag calls, and O_NONBLOCK keeps the open from hanging on a
    // pipe. A link is followed, so the flags belong to its target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int current = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
    if (ok) {
        // Clears both lock flags before adding the wanted ones and leaves the other inode flags as
        // they were. Passing 0 therefore unlocks without touching the rest.
        current = (current & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

TEST(FileFlags, ImmutableAndAppendOnlyCountAsLocked)
{
    const geminor::testing::TempFolder temp{"geminor-flags"};
    const std::string folder = temp.path();
    const std::string plain = folder + "/plain", immutable = folder + "/immutable", appendOnly = folder + "/append";
    const std::string lockedFolder = folder + "/lockedFolder";
    for (const auto& path : {plain, immutable, appendOnly})
        std::ofstream(path) << "x";
    std::filesystem::create_directory(lockedFolder);
    std::filesystem::create_symlink(immutable, folder + "/link");

    // Stops at the first refusal, so some flags may be set and others not when this is false.
    const bool flagsSet = setFlags(immutable, FS_IMMUTABLE_FL) && setFlags(appendOnly, FS_APPEND_FL)
                          && setFlags(lockedFolder, FS_IMMUTABLE_FL);
    if (flagsSet) {
        const std::vector<std::pair<std::string, bool>> cases = {
            {plain, false},
            {immutable, true},
            {appendOnly, true},
            {lockedFolder, true},
            {folder + "/link", false},  // the link itself carries no flag
            {folder + "/missing", false},
        };
        for (const auto& [path, expected] : cases) {
            SCOPED_TRACE(path);
            EXPECT_EQ(isImmutable(path), expected);
        }
    }
    // Runs whether or not all flags were set, because a flag left behind would keep the temporary
    // folder from being deleted.
    for (const auto& path : {immutable, appendOnly, lockedFolder})
        setFlags(path, 0);
    // GTEST_SKIP returns from the test, so it has to come after the flags are cleared.
    if (!flagsSet)
        GTEST_SKIP() << "cannot set inode flags here (needs root and a file system that keeps them)";
}
