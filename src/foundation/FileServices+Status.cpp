#include "foundation/FileServices.h"

#include "platform/FileIO.h"
#include "platform/FileManager.h"
#include "platform/VolumeInfo.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <linux/magic.h>
#include <string_view>
#include <sys/stat.h>

namespace geminor {

namespace {

// The folder that holds the users' home folders.
constexpr std::string_view kUsersFolder = "/home";

// File systems the kernel makes up from its own state: nothing on them is a
// user's file. (devtmpfs reports the tmpfs number, so /dev is caught by the
// folder list below instead.)
constexpr std::array<std::uint32_t, 15> kKernelFileSystems = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,        DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,      TRACEFS_MAGIC,      SECURITYFS_MAGIC,   PSTOREFS_MAGIC,     BPF_FS_MAGIC,
    EFIVARFS_MAGIC,     HUGETLBFS_MAGIC,    BINFMTFS_MAGIC,     SELINUX_MAGIC,      NSFS_MAGIC,
};

// The operating system's own folders at the top of "/" (the file-system
// hierarchy standard's, plus /snap): programs, libraries, configuration,
// kernel and device trees, run-time and variable state, temporary files and
// the administrator's home. A scan never enters them or anything below them.
// /home, /media, /mnt, /opt and /srv hold the users' and the site's own data
// and stay scannable.
constexpr std::array<std::string_view, 18> kSystemFolders = {
    "/bin", "/boot", "/dev",  "/etc",  "/lib", "/lib32", "/lib64", "/libx32", "/lost+found",
    "/proc", "/root", "/run", "/sbin", "/snap", "/sys",  "/tmp",   "/usr",    "/var",
};

bool isOnKernelFileSystem(const std::string& path)
{
    auto fileSystem = platform::fileSystemStatus(path);
    if (!fileSystem)
        return false;
    const auto type = static_cast<std::uint32_t>(fileSystem->f_type);
    return std::find(kKernelFileSystems.begin(), kKernelFileSystems.end(), type) != kKernelFileSystems.end();
}

bool isInSystemFolder(std::string_view path)
{
    for (std::string_view folder : kSystemFolders) {
        if (path.substr(0, folder.size()) == folder && (path.size() == folder.size() || path[folder.size()] == '/'))
            return true;
    }
    return false;
}

std::string lastComponent(const std::string& path)
{
    std::string_view view(path);
    while (view.size() > 1 && view.back() == '/')
        view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    return std::string(slash == std::string_view::npos ? view : view.substr(slash + 1));
}

}  // namespace

std::optional<FileServices::StatResult> FileServices::stat(const std::string& path)
{
    auto status = platform::status(path);
    if (!status)
        return std::nullopt;
    return statResult(*status);
}

FileServices::StatResult FileServices::statResult(const struct ::stat& status)
{
    StatResult result;
    result.fileSize = static_cast<std::uint64_t>(status.st_size);
    result.deviceID = static_cast<std::int32_t>(static_cast<std::uint32_t>(status.st_dev));
    result.inode = status.st_ino;
    result.modDateEpoch = static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
    result.changeTime = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    result.mode = static_cast<std::uint16_t>(status.st_mode);
    result.uid = status.st_uid;
    result.gid = status.st_gid;
    return result;
}

std::optional<FileServices::VolumeInfo> FileServices::volumeInfo(const std::string& path)
{
    auto volume = platform::mountedVolume(path);
    if (!volume)
        return std::nullopt;
    VolumeInfo info;
    info.supportsClones = volume->supportsClones;
    info.volumePath = volume->mountPoint;
    info.isReadOnly = volume->readOnly;
    if (!volume->label.empty())
        info.volumeName = volume->label;
    else if (volume->mountPoint == "/")
        info.volumeName = "Root";
    else
        info.volumeName = lastComponent(volume->mountPoint);
    return info;
}

std::string FileServices::cloneCheckPath(const std::string& path)
{
    return path;
}

std::pair<bool, std::optional<std::string>> FileServices::clonePrecondition(const std::string& path)
{
    const std::string checked = cloneCheckPath(path);
    if (!stat(checked))
        return {false, "Path does not exist"};
    return cloneVerdict(volumeInfo(checked));
}

std::pair<bool, std::optional<std::string>> FileServices::cloneVerdict(const std::optional<VolumeInfo>& volume)
{
    if (!volume)
        return {false, "Cannot determine volume information"};
    if (!volume->supportsClones)
        return {false, "Volume '" + volume->volumeName + "' does not support clones"};
    if (volume->isReadOnly)
        return {false, "Volume '" + volume->volumeName + "' is read-only"};
    return {true, std::nullopt};
}

// A path is a system location, in this order:
//  1. its status cannot be read (lstat fails);
//  2. it lies on a kernel file system (/proc, /sys and what is mounted there);
//  3. it is a symbolic link (such as the /bin -> usr/bin of a merged /usr);
//  4. it is the users folder /home: not a system location;
//  5. it is owned by root and is, or lies below, one of the operating
//     system's own top-level folders (kSystemFolders).
bool FileServices::isSystemPath(const std::string& path)
{
    auto status = platform::status(path, false);
    if (!status)
        return true;
    if (isOnKernelFileSystem(path))
        return true;
    if (S_ISLNK(status->st_mode))
        return true;
    if (path == kUsersFolder)
        return false;
    return status->st_uid == 0 && isInSystemFolder(path);
}

// The non-hidden entries of "/" that are system locations. (Users' own
// settings and caches live in hidden folders of their homes, which no scan
// lists, so no folder inside /home needs adding.)
std::vector<std::string> systemExcludedDirectories()
{
    std::vector<std::string> folders;
    std::vector<std::string> names;
    if (!platform::FileManager::contentsOfDirectory("/", names))
        return folders;
    for (const auto& name : names) {
        if (name[0] == '.')
            continue;
        std::string path = "/" + name;
        if (FileServices::isSystemPath(path))
            folders.push_back(std::move(path));
    }
    return folders;
}

}  // namespace geminor
