#pragma once

#include <optional>
#include <string>

namespace geminor::platform {

// The mounted file system that holds a path, from statfs and
// /proc/self/mountinfo. Plain value.
struct MountedVolume {
    std::string mountPoint;      // where the file system is mounted ("/" for the root)
    std::string fileSystemType;  // as the kernel names it: "ext4", "xfs", "btrfs", "fuse.sshfs"...
    std::string source;          // the mounted device or remote source, as mountinfo gives it
    std::string label;           // the file-system label; empty when it has none
    bool readOnly = false;
    // Files can share extents (FICLONE): Btrfs always, XFS when made with reflink=1.
    bool supportsClones = false;
};

// The volume of `path` (symbolic links followed); none when statfs fails.
// Reads /proc/self/mountinfo on every call, so a mount made meanwhile is seen.
// Thread-safe; may block as long as the file system takes to answer statfs.
std::optional<MountedVolume> mountedVolume(const std::string& path);

// Whether a file system is mounted at the folder open as `folder`, or at
// `path` (links followed): the kernel's mount-root mark where it gives one
// (it also sees a bind mount of a folder of the same volume), else a parent
// on another device, or the root itself. False when neither can be read.
// Thread-safe; a status call or two, no table read.
bool isMountRoot(int folder);
bool isMountRoot(const std::string& path);

// The file system's own identity, which it keeps whatever device number it
// is mounted under: the UUID its superblock records, as 32 lower-case hex
// digits. None when the file system has none or the kernel does not tell it
// (before Linux 6.9, except for ext4 from 6.0 and XFS). `path` is a folder on
// it; a final link is not followed.
std::optional<std::string> fileSystemIdentity(const std::string& path);

// Whether the entry itself (a final symbolic link not followed) carries the
// immutable or the append-only flag, either of which stops it from being
// replaced or removed. False when the flags cannot be read.
bool isImmutable(const std::string& path);

}  // namespace geminor::platform
