#pragma once

// A file system of a given type, made in an image file and loop-mounted for
// the life of the object. Needs root and loop devices; `reason()` says why
// when it could not be mounted, for GTEST_SKIP.

#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <fcntl.h>
#include <cstdint>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace geminor::testing {

class LoopMount {
public:
    // `mkfs` is the formatting command without the image path, for example
    // {"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}. XFS needs at least 300 MiB;
    // the image is sparse, so size costs little. `mountPoint` (created when
    // missing) replaces the default mount point inside the object's own folder.
    LoopMount(std::vector<std::string> mkfs, long long sizeBytes, std::vector<std::string> mountOptions = {},
              std::string mountPoint = {})
        : folder_("geminor-loop")
    {
        if (::geteuid() != 0) {
            reason_ = "loop mounts need root";
            return;
        }
        std::string image = folder_ / "image";
        mountPoint_ = mountPoint.empty() ? folder_ / "mnt" : std::move(mountPoint);
        std::filesystem::create_directories(mountPoint_);
        int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, sizeBytes) != 0) {
            reason_ = "cannot create the image file";
            if (fd >= 0)
                ::close(fd);
            return;
        }
        ::close(fd);
        mkfs.push_back(image);
        if (runProgram(mkfs) != 0) {
            reason_ = "cannot format the image with " + mkfs.front() + " (is it installed?)";
            return;
        }
        std::vector<std::string> mount = {"mount", "-o", "loop"};
        for (const auto& option : mountOptions) {
            mount.push_back("-o");
            mount.push_back(option);
        }
        mount.push_back(image);
        mount.push_back(mountPoint_);
        if (runProgram(mount) != 0) {
            reason_ = "cannot loop-mount the image (no loop devices in this environment?)";
            return;
        }
        mounted_ = true;
        // The new file system's root belongs to root with mode 0755; let
        // unprivileged test children write there too.
        ::chmod(mountPoint_.c_str(), 01777);
    }
    ~LoopMount()
    {
        if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);  // busy: detach; the loop device goes with it
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    // Ends the file system as a power cut would: what its journal holds
    // survives, nothing else is written (ext4 and XFS share the call). False
    // with errno set when it could not.
    bool cutPower() const
    {
        constexpr unsigned long shutdown = _IOR('X', 125, std::uint32_t);
        std::uint32_t withoutLogFlush = 0x2;
        const int fd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool done = ::ioctl(fd, shutdown, &withoutLogFlush) == 0;
        const int error = errno;
        ::close(fd);
        errno = error;
        return done;
    }

    // Unmounts the file system, shut down as by a power cut, and mounts its
    // image again on a loop device of its own. The device it was on lets go
    // of the image a moment after the unmount, later on a loaded machine;
    // `mount -o loop` takes a device that still holds the image, and that
    // one's cache shows the shut-down file system's blocks as they were in
    // memory, not as they reached the image. `anotherDevice`: never on the
    // device it was on, which a stand-in holds meanwhile, so that the volume
    // comes back under another device number, as a disk found in another
    // order does; mounted there all the same (another program let go of the
    // device just then), it is mounted again. False when it could not.
    bool mountAgainAfterPowerCut(bool anotherDevice = false)
    {
        const std::string image = folder_ / "image";
        const auto associated = captureProgram({"losetup", "--associated", image}).output;
        const std::string device = associated.substr(0, associated.find(':'));
        // The device number it had: the shut-down file system itself may
        // refuse even a status call.
        struct stat node {};
        if (anotherDevice && ::stat(device.c_str(), &node) != 0)
            return false;
        if (::umount2(mountPoint_.c_str(), 0) != 0)
            return false;
        mounted_ = false;
        const std::string placeholder = folder_ / "stand-in";
        if (anotherDevice) {
            const int fd = ::open(placeholder.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const bool made = fd >= 0 && ::ftruncate(fd, 1 << 20) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!made)
                return false;
        }
        return waitUntil([&] {
            if (!captureProgram({"losetup", "--associated", image}).output.empty())
                return false;
            // Refused while the device still lets go of the image, or while
            // another program holds it.
            const bool held = anotherDevice && runProgram({"losetup", device, placeholder}) == 0;
            const bool remounted = runProgram({"mount", "-o", "loop", image, mountPoint_}) == 0;
            if (held)
                runProgram({"losetup", "--detach", device});
            if (!remounted)
                return false;
            struct stat after {};
            if (::stat(mountPoint_.c_str(), &after) != 0 || (anotherDevice && after.st_dev == node.st_rdev)) {
                ::umount2(mountPoint_.c_str(), 0);
                return false;
            }
            mounted_ = true;
            return true;
        });
    }

    // Unmounts the file system, as when its disk is taken away; its mount
    // point stays. False when it could not.
    bool unmount()
    {
        if (::umount2(mountPoint_.c_str(), 0) != 0)
            return false;
        mounted_ = false;
        return true;
    }

    // Mounts the image again at the same mount point, on a loop device of its
    // own (see above). False when it could not.
    bool mountAgain()
    {
        const std::string image = folder_ / "image";
        if (!waitUntil([&] { return captureProgram({"losetup", "--associated", image}).output.empty(); }))
            return false;
        if (runProgram({"mount", "-o", "loop", image, mountPoint_}) != 0)
            return false;
        mounted_ = true;
        return true;
    }

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return mountPoint_; }
    std::string operator/(const std::string& name) const { return mountPoint_ + "/" + name; }

    static std::vector<std::string> xfsWithReflink() { return {"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}; }
    static std::vector<std::string> ext4() { return {"mkfs.ext4", "-q", "-F"}; }

private:
    TempFolder folder_;
    std::string mountPoint_;
    std::string reason_;
    bool mounted_ = false;
};

// Takes every free block of the volume at `path`: one large reservation, then
// small files until the file system refuses even those.
inline void fillVolume(const std::string& path)
{
    struct statvfs free {};
    if (::statvfs(path.c_str(), &free) == 0) {
        const std::string ballast = path + "/ballast";
        int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const auto bytes = static_cast<off_t>(free.f_bavail * free.f_frsize);
            for (off_t size = bytes; size > 0 && ::fallocate(fd, 0, 0, size) != 0; size -= 1 << 20) {
            }
            ::close(fd);
        }
    }
    const std::string block(4096, 'x');
    for (int i = 0; i < 4096; ++i) {
        const std::string filler = path + "/filler" + std::to_string(i);
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            break;
        const bool written = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (!written || !synced)
            break;
    }
}

// Takes every free inode of the volume at `path` with empty files.
inline void useEveryInode(const std::string& path)
{
    for (int i = 0; i < 100000; ++i) {
        const std::string filler = path + "/inode" + std::to_string(i);
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            break;
        ::close(fd);
    }
}

}  // namespace geminor::testing
