#include "platform/FileManager.h"

#include "platform/ExtendedAttributes.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::platform::FileManager {

namespace {

template <class Call>
auto retryEINTR(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

FileResult failure(int code, const std::string& what)
{
    return FileResult{code, what + ": " + std::strerror(code)};
}

FileResult success() { return FileResult{}; }

using Descriptor = FileDescriptor;

std::string parentOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// How attributes are carried to a new item: a clone must carry them all (it
// stays on one file system, which holds them); a move across file systems
// carries what the destination can hold, like any copy does.
enum class Carry { all, whatFits };

// Gives the item open as `toFd` the owner (when root), user-namespace
// attributes, mode and times of the item described by `from`/`fromFd`.
// Ownership goes first: a change of owner clears set-id bits that the mode
// then restores.
int carryAttributes(int fromFd, const struct stat& from, int toFd, Carry carry)
{
    auto check = [carry](int result) { return carry == Carry::all ? result : 0; };
    if (::geteuid() == 0 && ::fchown(toFd, from.st_uid, from.st_gid) != 0) {
        if (int error = check(errno))
            return error;
    }
    if (int error = ExtendedAttributes::copyAll(fromFd, toFd)) {
        if (check(error))
            return error;
    }
    if (::fchmod(toFd, from.st_mode & 07777) != 0) {
        if (int error = check(errno))
            return error;
    }
    struct timespec times[2] = {from.st_atim, from.st_mtim};
    if (::futimens(toFd, times) != 0) {
        if (int error = check(errno))
            return error;
    }
    return 0;
}

// Copies the bytes of one open file into another; 0 or the errno.
int copyData(int fromFd, int toFd)
{
    bool useCopyRange = true;
    std::unique_ptr<char[]> buffer;
    constexpr std::size_t chunk = 1 << 20;
    for (;;) {
        if (useCopyRange) {
            ssize_t copied = retryEINTR([&] { return ::copy_file_range(fromFd, nullptr, toFd, nullptr, chunk, 0); });
            if (copied == 0)
                return 0;
            if (copied > 0)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return errno;
            useCopyRange = false;  // not between these two file systems: plain reads
        }
        if (!buffer)
            buffer = std::make_unique<char[]>(chunk);
        ssize_t got = retryEINTR([&] { return ::read(fromFd, buffer.get(), chunk); });
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        for (ssize_t written = 0; written < got;) {
            ssize_t now = retryEINTR([&] { return ::write(toFd, buffer.get() + written, static_cast<std::size_t>(got - written)); });
            if (now < 0)
                return errno;
            written += now;
        }
    }
}

FileResult removeTree(const std::string& path);

// Copies one item of another file system to `destination` (which must not
// exist). On failure, what was created of the copy is removed again.
FileResult copyItem(const std::string& source, const struct stat& info, const std::string& destination)
{
    if (S_ISREG(info.st_mode)) {
        Descriptor from(retryEINTR([&] { return ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
        if (!from.valid())
            return failure(errno, "Cannot read " + source);
        Descriptor to(retryEINTR(
            [&] { return ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
        if (!to.valid())
            return failure(errno, "Cannot create " + destination);
        int error = copyData(from.get(), to.get());
        if (error == 0)
            error = carryAttributes(from.get(), info, to.get(), Carry::whatFits);
        if (error != 0) {
            ::unlink(destination.c_str());
            return failure(error, "Cannot copy " + source + " to " + destination);
        }
        return success();
    }
    if (S_ISLNK(info.st_mode)) {
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
        if (length < 0)
            return failure(errno, "Cannot read the link " + source);
        target.resize(static_cast<std::size_t>(length));
        if (::symlink(target.c_str(), destination.c_str()) != 0)
            return failure(errno, "Cannot create " + destination);
        if (::geteuid() == 0)
            [[maybe_unused]] int ignored = ::lchown(destination.c_str(), info.st_uid, info.st_gid);
        struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return success();
    }
    if (S_ISDIR(info.st_mode)) {
        if (::mkdir(destination.c_str(), 0700) != 0)
            return failure(errno, "Cannot create " + destination);
        std::vector<std::string> names;
        auto listed = contentsOfDirectory(source, names);
        if (!listed) {
            removeTree(destination);
            return listed;
        }
        for (const auto& name : names) {
            std::string from = source + "/" + name;
            struct stat child;
            if (::lstat(from.c_str(), &child) != 0) {
                int error = errno;
                removeTree(destination);
                return failure(error, "Cannot read " + from);
            }
            auto copied = copyItem(from, child, destination + "/" + name);
            if (!copied) {
                removeTree(destination);
                return copied;
            }
        }
        Descriptor from(retryEINTR([&] { return ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        Descriptor to(retryEINTR([&] { return ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (from.valid() && to.valid())
            carryAttributes(from.get(), info, to.get(), Carry::whatFits);
        return success();
    }
    return failure(EXDEV, "Cannot move the special file " + source + " to another file system");
}

FileResult moveAcrossFileSystems(const std::string& source, const std::string& destination)
{
    struct stat info;
    if (::lstat(source.c_str(), &info) != 0)
        return failure(errno, "Cannot move " + source + " to " + destination);
    struct stat existing;
    if (::lstat(destination.c_str(), &existing) == 0)
        return failure(EEXIST, "Cannot move " + source + " to " + destination);
    auto copied = copyItem(source, info, destination);
    if (!copied)
        return copied;
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(source.c_str()) != 0) {
            int error = errno;
            ::unlink(destination.c_str());  // the source stays whole: drop the copy
            return failure(error, "Cannot move " + source + " to " + destination);
        }
        return success();
    }
    // A folder may be partly removed by now; its copy is then the only whole
    // one, so it stays, and the failure is reported.
    auto removed = removeTree(source);
    if (!removed)
        return FileResult{removed.code, "Cannot move " + source + " to " + destination + ": " + removed.description};
    return success();
}

bool isDevice(const struct stat& info) { return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode); }

FileResult removeTree(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return failure(errno, "Cannot remove " + path);
    if (isDevice(info))
        return failure(EPERM, "Cannot remove the device " + path);
    if (S_ISDIR(info.st_mode)) {
        std::vector<std::string> names;
        auto listed = contentsOfDirectory(path, names);
        if (!listed)
            return FileResult{listed.code, "Cannot remove " + path + ": " + std::strerror(listed.code)};
        for (const auto& name : names) {
            auto removed = removeTree(path + "/" + name);
            if (!removed)
                return removed;
        }
        if (::rmdir(path.c_str()) != 0)
            return failure(errno, "Cannot remove " + path);
        return success();
    }
    if (::unlink(path.c_str()) != 0)
        return failure(errno, "Cannot remove " + path);
    return success();
}

}  // namespace

bool isDeviceNode(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && isDevice(info);
}

FileResult moveItem(const std::string& source, const std::string& destination)
{
    // Within one file system a rename would carry a device node off.
    if (isDeviceNode(source))
        return failure(EPERM, "Cannot move the device " + source);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return success();
    int error = errno;
    if (error == EXDEV)
        return moveAcrossFileSystems(source, destination);
    if (error == EINVAL || error == ENOSYS) {
        // A file system without RENAME_NOREPLACE (or a folder moved into
        // itself, which rename refuses again below).
        struct stat existing;
        if (::lstat(destination.c_str(), &existing) == 0)
            return failure(EEXIST, "Cannot move " + source + " to " + destination);
        if (::rename(source.c_str(), destination.c_str()) == 0)
            return success();
        error = errno;
        if (error == EXDEV)
            return moveAcrossFileSystems(source, destination);
    }
    return failure(error, "Cannot move " + source + " to " + destination);
}

FileResult removeItem(const std::string& path) { return removeTree(path); }

FileResult createDirectory(const std::string& path)
{
    if (path.empty())
        return failure(ENOENT, "Cannot create the folder " + path);
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return success();
        return failure(EEXIST, "Cannot create the folder " + path);
    }
    // Create the missing parents first, then this one; a folder made by
    // someone else meanwhile is fine.
    std::string parent = parentOf(path);
    if (parent != path && parent != "/" && parent != ".") {
        auto made = createDirectory(parent);
        if (!made)  // a parent that is a file is "not a directory" for this path
            return failure(made.code == EEXIST ? ENOTDIR : made.code, "Cannot create the folder " + path);
    }
    if (::mkdir(path.c_str(), 0777) == 0)
        return success();
    int error = errno;
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return success();
    return failure(error, "Cannot create the folder " + path);
}

FileResult createSymbolicLink(const std::string& path, const std::string& destination)
{
    if (::symlink(destination.c_str(), path.c_str()) != 0)
        return failure(errno, "Cannot create the symbolic link " + path);
    return success();
}

FileResult setModificationDate(const std::string& path, Date date)
{
    double seconds = date.timeIntervalSince1970();
    double whole = std::floor(seconds);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(whole);
    times[1].tv_nsec = static_cast<long>(std::lround((seconds - whole) * 1e9));
    if (times[1].tv_nsec >= 1000000000L) {
        times[1].tv_sec += 1;
        times[1].tv_nsec -= 1000000000L;
    }
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return failure(errno, "Cannot set the modification date of " + path);
    return success();
}

FileResult contentsOfDirectory(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return failure(errno, "Cannot list " + path);
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        int error = errno;
        ::close(fd);
        return failure(error, "Cannot list " + path);
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(folder);
        if (!entry) {
            int error = errno;
            ::closedir(folder);
            if (error != 0) {
                names.clear();
                return failure(error, "Cannot list " + path);
            }
            return success();
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
}

FileResult cloneFile(const std::string& source, const std::string& destination)
{
    auto fail = [](int code) { return FileResult{code, std::strerror(code)}; };
    Descriptor from(retryEINTR([&] { return ::open(source.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!from.valid())
        return fail(errno);
    struct stat info;
    if (::fstat(from.get(), &info) != 0)
        return fail(errno);
    if (S_ISDIR(info.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(info.st_mode))
        return fail(EINVAL);
    Descriptor to(retryEINTR(
        [&] { return ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (!to.valid())
        return fail(errno);
    int error = 0;
    if (retryEINTR([&] { return ::ioctl(to.get(), FICLONE, from.get()); }) != 0)
        error = errno;
    if (error == 0)
        error = carryAttributes(from.get(), info, to.get(), Carry::all);
    if (error != 0) {
        ::unlink(destination.c_str());  // created above, exclusively: ours to remove
        return fail(error);
    }
    return success();
}

}  // namespace geminor::platform::FileManager
