#include "platform/VolumeInfo.h"

#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xfs/xfs.h>

#include <memory>
#include <string_view>
#include <vector>

// The kernel sets this in statfs's f_flags when the other flags are filled in.
#ifndef ST_VALID
#define ST_VALID 0x0020
#endif

// The superblock's UUID, asked of any file system (Linux 6.9 and later;
// older headers lack it).
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
    __u8 len;
    __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

// ext4's own call for its superblock's UUID: a length and flags, then the
// bytes.
struct Ext4UUIDHeader {
    __u32 len;
    __u32 flags;
};
constexpr unsigned long ext4GetFileSystemUUID = _IOR('f', 44, Ext4UUIDHeader);

namespace geminor::platform {

namespace {

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string decodeMountField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2])
            && octal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

// udev names /dev/disk/by-label entries with \xNN for bytes it will not use.
std::string decodeUdevName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0
            && hex(name[i + 3]) >= 0) {
            out += static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3]));
            i += 3;
            continue;
        }
        out += name[i];
    }
    return out;
}

std::string realPathOf(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Whether `mountPoint` is `path` or one of its ancestors, by whole components.
bool isMountPointOf(std::string_view mountPoint, std::string_view path)
{
    if (mountPoint == "/")
        return true;
    if (path.substr(0, mountPoint.size()) != mountPoint)
        return false;
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

struct MountEntry {
    std::string mountPoint;
    std::string fileSystemType;
    std::string source;
    bool readOnlyOption = false;
};

// The entry of /proc/self/mountinfo that holds `realPath`: the longest mount
// point that is an ancestor of it, the last one listed when a mount point was
// mounted over.
std::optional<MountEntry> mountEntryFor(const std::string& realPath)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen("/proc/self/mountinfo", "re"), &std::fclose);
    if (!file)
        return std::nullopt;
    std::optional<MountEntry> best;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = ::getline(&line, &capacity, file.get())) > 0) {
        std::string_view text(line, static_cast<std::size_t>(length));
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string_view::npos)
                end = text.size();
            fields.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        if (fields.size() < 6 || separator + 2 >= fields.size())
            continue;
        std::string mountPoint = decodeMountField(fields[4]);
        if (!isMountPointOf(mountPoint, realPath))
            continue;
        if (best && mountPoint.size() < best->mountPoint.size())
            continue;
        MountEntry entry;
        entry.mountPoint = std::move(mountPoint);
        entry.fileSystemType = decodeMountField(fields[separator + 1]);
        entry.source = decodeMountField(fields[separator + 2]);
        std::string_view options = fields[5];
        entry.readOnlyOption = options == "ro" || options.substr(0, 3) == "ro,";
        best = std::move(entry);
    }
    std::free(line);
    return best;
}

std::string labelFromIoctl(int fd)
{
    char label[FSLABEL_MAX + 1] = {};
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFSLABEL, label) != 0)
        return {};
    label[FSLABEL_MAX] = '\0';
    return label;
}

// The label udev published for the mounted device (file systems without the
// label ioctl: FAT, exFAT, NTFS...).
std::string labelFromUdev(const std::string& source)
{
    if (source.empty() || source[0] != '/')
        return {};
    std::string device = realPathOf(source);
    if (device.empty())
        return {};
    std::unique_ptr<DIR, FolderCloser> folder(::opendir("/dev/disk/by-label"));
    if (!folder)
        return {};
    while (const dirent* entry = ::readdir(folder.get())) {
        if (entry->d_name[0] == '.')
            continue;
        if (realPathOf(std::string("/dev/disk/by-label/") + entry->d_name) == device)
            return decodeUdevName(entry->d_name);
    }
    return {};
}

bool xfsHasReflink(int fd)
{
    xfs_fsop_geom geometry{};
    if (fd < 0 || ::ioctl(fd, XFS_IOC_FSGEOMETRY, &geometry) != 0)
        return false;
    return (geometry.flags & XFS_FSOP_GEOM_FLAGS_REFLINK) != 0;
}

// The mount-root answer for the item that `folder` and `name` name with
// `flags` (statx and fstatat alike), and `parent` for the folder above it.
bool isMountRootAt(int folder, const char* name, int flags, const char* parent)
{
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx extended {};
    if (retryOnInterrupt([&] { return ::statx(folder, name, flags, STATX_INO, &extended); }) == 0
        && (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    struct stat self;
    struct stat above;
    if (!statusAt(folder, name, self, flags) || !statusAt(folder, parent, above, 0))
        return false;
    return above.st_dev != self.st_dev || above.st_ino == self.st_ino;
}

}  // namespace

bool isMountRoot(int folder) { return isMountRootAt(folder, "", AT_EMPTY_PATH, ".."); }

bool isMountRoot(const std::string& path)
{
    return isMountRootAt(AT_FDCWD, path.c_str(), 0, (path + "/..").c_str());
}

std::optional<std::string> fileSystemIdentity(const std::string& path)
{
    auto folder = openFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder.valid())
        return std::nullopt;
    std::vector<std::uint8_t> uuid;
    // ext4 (Linux 6.0 and later) and XFS tell their superblock's UUID by
    // calls of their own, older than the one every file system answers.
    struct statfs fileSystem {};
    const bool known = ::fstatfs(folder.get(), &fileSystem) == 0;
    if (known && fileSystem.f_type == static_cast<decltype(fileSystem.f_type)>(EXT4_SUPER_MAGIC)) {
        struct {
            __u32 len = 16;
            __u32 flags = 0;
            __u8 uuid[16] = {};
        } ext4 {};
        if (::ioctl(folder.get(), ext4GetFileSystemUUID, &ext4) == 0 && ext4.len == sizeof ext4.uuid)
            uuid.assign(ext4.uuid, ext4.uuid + sizeof ext4.uuid);
    } else if (known && fileSystem.f_type == static_cast<decltype(fileSystem.f_type)>(XFS_SUPER_MAGIC)) {
        xfs_fsop_geom geometry{};
        if (::ioctl(folder.get(), XFS_IOC_FSGEOMETRY, &geometry) == 0)
            uuid.assign(geometry.uuid, geometry.uuid + sizeof geometry.uuid);
    }
    if (uuid.empty()) {
        struct fsuuid2 identity {};
        if (::ioctl(folder.get(), FS_IOC_GETFSUUID, &identity) != 0 || identity.len == 0
            || identity.len > sizeof identity.uuid)
            return std::nullopt;
        uuid.assign(identity.uuid, identity.uuid + identity.len);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    bool blank = true;
    for (const auto byte : uuid) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
        blank = blank && byte == 0;
    }
    if (blank)
        return std::nullopt;
    return text;
}

std::optional<MountedVolume> mountedVolume(const std::string& path)
{
    auto fileSystem = fileSystemStatus(path);
    if (!fileSystem)
        return std::nullopt;

    std::string realPath = realPathOf(path);
    if (realPath.empty())
        realPath = path;
    auto entry = mountEntryFor(realPath);

    MountedVolume volume;
    if (entry) {
        volume.mountPoint = entry->mountPoint;
        volume.fileSystemType = entry->fileSystemType;
        volume.source = entry->source;
    } else {
        volume.mountPoint = "/";
    }
    volume.readOnly = (fileSystem->f_flags & ST_VALID) ? (fileSystem->f_flags & ST_RDONLY) != 0
                                                       : (entry && entry->readOnlyOption);

    // The label and the clone test ask the file system itself, through its
    // mount point (the path may be a device or a fifo, which is not opened).
    FileDescriptor folder = openFile(volume.mountPoint, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    int fd = folder.get();

    volume.label = labelFromIoctl(fd);
    if (volume.label.empty())
        volume.label = labelFromUdev(volume.source);

    if (fileSystem->f_type == static_cast<decltype(fileSystem->f_type)>(BTRFS_SUPER_MAGIC))
        volume.supportsClones = true;
    else if (fileSystem->f_type == static_cast<decltype(fileSystem->f_type)>(XFS_SUPER_MAGIC))
        volume.supportsClones = xfsHasReflink(fd);
    return volume;
}

bool isImmutable(const std::string& path)
{
    constexpr std::uint64_t wanted = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    struct statx attributes {};
    const int result = retryOnInterrupt(
        [&] { return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &attributes); });
    if (result != 0)
        return false;
    if ((attributes.stx_attributes_mask & wanted) == wanted)
        return (attributes.stx_attributes & wanted) != 0;
    // File systems that do not report these attributes through statx answer
    // the older flags ioctl. Only files and folders are opened for it: links
    // carry no flags, and opening a device can have effects of its own.
    if (!S_ISREG(attributes.stx_mode) && !S_ISDIR(attributes.stx_mode))
        return false;
    FileDescriptor file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    int flags = 0;
    if (file.get() < 0 || ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace geminor::platform
