#include "platform/FileManager.h"

#include "platform/ExtendedAttributes.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/SafePath.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <optional>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace geminor::platform::FileManager {

namespace {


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

// What a new item keeps of the set-user-ID and set-group-ID bits of the one
// it is made from.
enum class SetIdBits {
    // Kept where the copy has the owner and group they were given for, as mv
    // keeps them: anywhere else they would run the bytes as someone else.
    withTheirOwner,
    // Files lose both: root (the helper) makes them for whoever asked, and
    // with the bits the copy would be a new way to run them as their owner or
    // group. A folder keeps set-group-ID, which runs nothing and keeps a
    // shared folder's group for the files made in it.
    offFiles,
};

SetIdBits setIdBitsFor(ActingFor actingFor)
{
    return actingFor == ActingFor::self ? SetIdBits::withTheirOwner : SetIdBits::offFiles;
}

// The permission bits the item `copy` describes takes from the item `from`
// describes.
mode_t carriedMode(const struct stat& from, const struct stat& copy, SetIdBits setIdBits)
{
    const mode_t mode = from.st_mode & 07777;
    const auto setId = static_cast<mode_t>(S_ISUID | S_ISGID);
    if (setIdBits == SetIdBits::offFiles)
        return mode & ~(S_ISDIR(from.st_mode) ? static_cast<mode_t>(S_ISUID) : setId);
    if (S_ISDIR(from.st_mode) || (copy.st_uid == from.st_uid && copy.st_gid == from.st_gid))
        return mode;
    return mode & ~setId;
}

// Gives the item open as `toFd` the owner (when root), user-namespace
// attributes, mode (set-id bits as `setIdBits` says) and times of the item
// described by `from`, open as `fromFd`. `from` must be the status of
// `fromFd` itself, so the owner and mode are those of the bytes copied.
int carryAttributes(int fromFd, const struct stat& from, int toFd, Carry carry, SetIdBits setIdBits)
{
    auto check = [carry](int result) { return carry == Carry::all ? result : 0; };
    if (::geteuid() == 0) {
        if (::fchown(toFd, from.st_uid, from.st_gid) != 0) {
            if (int error = check(errno))
                return error;
        }
    } else if (carry == Carry::whatFits) {
        // A user may give a file any group they are in, and a move keeps
        // the group as mv does; any other group is refused (EPERM) and the
        // copy keeps the group it was made with. Before the mode: a change
        // of group clears set-user-ID and set-group-ID bits.
        ::fchown(toFd, static_cast<uid_t>(-1), from.st_gid);
    }
    if (int error = ExtendedAttributes::copyAll(fromFd, toFd)) {
        if (check(error))
            return error;
    }
    struct stat copy;
    if (::fstat(toFd, &copy) != 0)
        return errno;
    if (::fchmod(toFd, carriedMode(from, copy, setIdBits)) != 0) {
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

// The buffer that a move reads its files through where the kernel cannot
// copy between the two file systems itself: one for the whole move, made
// when the first file needs it and never cleared, since each read fills
// what is written from it. (A megabyte made and zeroed for each file of a
// folder of small files cost more than copying them.)
class CopyBuffer {
public:
    static constexpr std::size_t size = 1 << 20;

    char* bytes()
    {
        if (!bytes_)
            bytes_ = std::make_unique_for_overwrite<char[]>(size);
        return bytes_.get();
    }

private:
    std::unique_ptr<char[]> bytes_;
};

// Copies the bytes of one open file into another; 0 or the errno.
int copyData(int fromFd, int toFd, CopyBuffer& buffer)
{
    bool useCopyRange = true;
    constexpr std::size_t chunk = CopyBuffer::size;
    for (;;) {
        if (useCopyRange) {
            ssize_t copied = retryOnInterrupt([&] { return ::copy_file_range(fromFd, nullptr, toFd, nullptr, chunk, 0); });
            if (copied == 0)
                return 0;
            if (copied > 0)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return errno;
            useCopyRange = false;  // not between these two file systems: plain reads
        }
        char* bytes = buffer.bytes();
        ssize_t got = retryOnInterrupt([&] { return ::read(fromFd, bytes, chunk); });
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        for (ssize_t written = 0; written < got;) {
            ssize_t now = retryOnInterrupt([&] { return ::write(toFd, bytes + written, static_cast<std::size_t>(got - written)); });
            if (now < 0)
                return errno;
            written += now;
        }
    }
}

bool isDevice(const struct stat& info) { return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode); }

std::string childPath(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

int openAt(int folder, const std::string& name, int flags, mode_t mode = 0)
{
    return retryOnInterrupt([&] { return ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode); });
}

// Whether `actual` describes the item `expected` described: the same file
// (device and inode), still of the same type and owner.
bool sameItem(const struct stat& actual, const struct stat& expected)
{
    return actual.st_dev == expected.st_dev && actual.st_ino == expected.st_ino &&
           (actual.st_mode & S_IFMT) == (expected.st_mode & S_IFMT) && actual.st_uid == expected.st_uid;
}

// The refusal of an item that was swapped for another (or changed type or
// owner) between the look that decided what to do and the open that does it.
FileResult replacedMeanwhile(const std::string& path)
{
    return FileResult{EAGAIN, "Cannot copy " + path + ": it was replaced while it was being copied"};
}

// Opens the item `name` of `folder` once, by that name and without following
// a link, and checks that the descriptor holds the item `expected`
// described: everything done afterwards reads that descriptor, never the
// name, which may meanwhile name something else. `status` is the
// descriptor's own. The name is opened as a handle only (O_PATH, which
// opens nothing on the device): a FIFO or device node swapped in is refused
// before it is ever opened, since opening one may wait for a writer or act
// on the device (a tape rewinds). Only that checked regular file or folder is
// then opened for reading: a folder through its handle (its "." is that very
// folder), a file the helper copies for a client through the handle's /proc
// name, so it is the same inode.
//
// A file of the user's own move is opened again by its name instead, without
// following a link and without waiting (a FIFO put there meanwhile opens at
// once), and refused unless it is still the item checked: a swap in between
// gains the user nothing they could not open themselves, and the move needs
// no /proc.
FileResult openChecked(const ItemAt& item, const struct stat& expected, int flags, Descriptor& opened,
                       struct stat& status, ActingFor actingFor = ActingFor::client)
{
    Descriptor handle(openAt(item.folder, item.name, O_PATH));
    if (!handle.valid())
        return failure(errno, "Cannot read " + item.path);
    if (::fstat(handle.get(), &status) != 0)
        return failure(errno, "Cannot read " + item.path);
    if (!sameItem(status, expected))
        return replacedMeanwhile(item.path);
    if (flags & O_PATH) {
        opened = std::move(handle);
        return success();
    }
    if (S_ISDIR(status.st_mode)) {
        opened = Descriptor(
            retryOnInterrupt([&] { return ::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!opened.valid())
            return failure(errno, "Cannot read " + item.path);
        return success();
    }
    if (!S_ISREG(status.st_mode))
        return failure(EINVAL, "Cannot read " + item.path);
    if (actingFor == ActingFor::self) {
        // O_NONBLOCK here and below: a lease on the file refuses the open
        // rather than hold it.
        Descriptor file(openAt(item.folder, item.name, O_RDONLY | O_NONBLOCK));
        struct stat reopened;
        if (!file.valid() || ::fstat(file.get(), &reopened) != 0)
            return failure(errno, "Cannot read " + item.path);
        if (!sameItem(reopened, status))
            return replacedMeanwhile(item.path);
        status = reopened;
        opened = std::move(file);
        return success();
    }
    int error = 0;
    opened = SafePath::reopenForReading(handle.get(), error, O_NONBLOCK);
    if (!opened.valid()) {
        if (!SafePath::descriptorPathsAvailable())
            return FileResult{error, "Cannot read " + item.path +
                                         ": /proc is not mounted, and without it the file cannot be opened safely"};
        return failure(error, "Cannot read " + item.path);
    }
    return success();
}

// Opens the folder `name` of `folder` for listing, and checks that it is the
// folder `expected` described (not something swapped in since).
FileResult openCheckedFolder(const ItemAt& item, const struct stat& expected, Descriptor& opened)
{
    struct stat status;
    return openChecked(item, expected, O_RDONLY | O_DIRECTORY, opened, status);
}

// Removes `item`, a folder with its contents; nothing below a folder of
// another device than `device` (by default the item's own) is entered.
FileResult removeAt(const ItemAt& item, std::optional<dev_t> device = std::nullopt)
{
    struct stat info;
    if (::fstatat(item.folder, item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(errno, "Cannot remove " + item.path);
    if (!device)
        device = info.st_dev;
    if (isDevice(info))
        return failure(EPERM, "Cannot remove the device " + item.path);
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(item.folder, item.name.c_str(), 0) != 0)
            return failure(errno, "Cannot remove " + item.path);
        return success();
    }
    if (info.st_dev != *device)
        return failure(EXDEV, "Cannot remove " + item.path + ", another file system is mounted there");
    Descriptor folder;
    if (auto opened = openCheckedFolder(item, info, folder); !opened)
        return FileResult{opened.code, "Cannot remove " + item.path + ": " + std::strerror(opened.code)};
    std::vector<std::string> names;
    auto listed = contentsOfDirectory(folder.get(), item.path, names);
    if (!listed)
        return FileResult{listed.code, "Cannot remove " + item.path + ": " + std::strerror(listed.code)};
    for (const auto& name : names) {
        auto removed = removeAt(ItemAt{folder.get(), name, childPath(item.path, name)}, device);
        if (!removed)
            return removed;
    }
    if (::unlinkat(item.folder, item.name.c_str(), AT_REMOVEDIR) != 0)
        return failure(errno, "Cannot remove " + item.path);
    return success();
}

// What a move across file systems copied: each item as it was when its copy
// was made, and for a folder, the items copied out of it.
struct CopiedItem {
    std::string name;
    struct stat info {};
    std::vector<CopiedItem> children;
};

// Whether `now` is still the item copied as `copied`: the same one, and for
// a file, not written since: its size, modification time and status-change
// time, to the file system's clock. A writer can put the modification time
// back; the status-change time only the kernel sets. A folder's own times
// change as its entries go, so a folder is compared by identity only;
// entries added to it keep it from going.
bool unchangedSinceCopied(const struct stat& now, const struct stat& copied)
{
    auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (!sameItem(now, copied))
        return false;
    return !S_ISREG(now.st_mode) || (now.st_size == copied.st_size && same(now.st_mtim, copied.st_mtim) &&
                                     same(now.st_ctim, copied.st_ctim));
}

// The files whose names a removal took out while they kept other names, with
// their status-change time right after: taking a name out sets that time, so
// the file's other names in the tree are compared with it, not with the time
// of their copy.
using UnlinkedFiles = std::map<std::pair<dev_t, ino_t>, struct timespec>;

// Removes what a move copied from `item`, each part only while it is still as
// it was copied: anything added or written since stays where it is, and
// `kept` tells that something did. Nothing below a folder of another device
// than `device` is entered.
FileResult removeCopied(const ItemAt& item, const CopiedItem& copied, dev_t device, bool& kept,
                        UnlinkedFiles& unlinked)
{
    struct stat now;
    if (::fstatat(item.folder, item.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return success();  // gone already: someone else removed it
        return failure(errno, "Cannot remove " + item.path);
    }
    struct stat expected = copied.info;
    if (auto earlier = unlinked.find({now.st_dev, now.st_ino}); earlier != unlinked.end())
        expected.st_ctim = earlier->second;
    if (!unchangedSinceCopied(now, expected)) {
        kept = true;
        return success();
    }
    if (!S_ISDIR(now.st_mode)) {
        // A file of several names is held to read its time after the unlink.
        Descriptor held;
        if (S_ISREG(now.st_mode) && now.st_nlink > 1)
            held = Descriptor(openAt(item.folder, item.name, O_PATH));
        if (::unlinkat(item.folder, item.name.c_str(), 0) != 0)
            return failure(errno, "Cannot remove " + item.path);
        struct stat after;
        if (held.valid() && ::fstat(held.get(), &after) == 0)
            unlinked[{after.st_dev, after.st_ino}] = after.st_ctim;
        return success();
    }
    if (now.st_dev != device)
        return failure(EXDEV, "Cannot remove " + item.path + ", another file system is mounted there");
    Descriptor folder;
    if (auto opened = openCheckedFolder(item, copied.info, folder); !opened)
        return FileResult{opened.code, "Cannot remove " + item.path + ": " + std::strerror(opened.code)};
    for (const auto& child : copied.children) {
        ItemAt at{folder.get(), child.name, childPath(item.path, child.name)};
        auto removed = removeCopied(at, child, device, kept, unlinked);
        if (!removed)
            return removed;
    }
    if (::unlinkat(item.folder, item.name.c_str(), AT_REMOVEDIR) != 0) {
        if (errno != ENOTEMPTY && errno != EEXIST)
            return failure(errno, "Cannot remove " + item.path);
        kept = true;
    }
    return success();
}

// What every item of one move across file systems is copied with.
struct MoveCopy {
    ActingFor actingFor;
    SetIdBits setIdBits;
    CopyBuffer buffer;
};

// Copies the item `source` of another file system to `destination` (which
// must not exist). `info` is what a look at `source` found: the copy is made
// only from that very item, opened once and checked, and is refused when the
// name meanwhile holds something else. On failure, what was created of the
// copy is removed again. `copied` receives what was copied, as it was.
FileResult copyAt(const ItemAt& source, const struct stat& info, const ItemAt& destination, MoveCopy& move,
                  CopiedItem& copied)
{
    copied.name = source.name;
    auto removeCopy = [&] { removeAt(destination); };
    if (S_ISREG(info.st_mode)) {
        Descriptor from;
        struct stat status;
        if (auto opened = openChecked(source, info, O_RDONLY, from, status, move.actingFor); !opened)
            return opened;
        copied.info = status;
        Descriptor to(openAt(destination.folder, destination.name, O_WRONLY | O_CREAT | O_EXCL, 0600));
        if (!to.valid())
            return failure(errno, "Cannot create " + destination.path);
        int error = copyData(from.get(), to.get(), move.buffer);
        if (error == 0)
            error = carryAttributes(from.get(), status, to.get(), Carry::whatFits, move.setIdBits);
        if (error != 0) {
            ::unlinkat(destination.folder, destination.name.c_str(), 0);
            return failure(error, "Cannot copy " + source.path + " to " + destination.path);
        }
        return success();
    }
    if (S_ISLNK(info.st_mode)) {
        // The link is read through a descriptor of the link itself, checked
        // like a file's, so its text and its owner belong together.
        Descriptor link;
        struct stat status;
        if (auto opened = openChecked(source, info, O_PATH, link, status); !opened)
            return opened;
        copied.info = status;
        std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
        ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
        if (length < 0)
            return failure(errno, "Cannot read the link " + source.path);
        target.resize(static_cast<std::size_t>(length));
        if (::symlinkat(target.c_str(), destination.folder, destination.name.c_str()) != 0)
            return failure(errno, "Cannot create " + destination.path);
        if (::geteuid() == 0)
            ::fchownat(destination.folder, destination.name.c_str(), status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW);
        else  // the group where the user may give it, as for a file
            ::fchownat(destination.folder, destination.name.c_str(), static_cast<uid_t>(-1), status.st_gid,
                       AT_SYMLINK_NOFOLLOW);
        struct timespec times[2] = {status.st_atim, status.st_mtim};
        ::utimensat(destination.folder, destination.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return success();
    }
    if (S_ISDIR(info.st_mode)) {
        Descriptor from;
        struct stat status;
        if (auto opened = openChecked(source, info, O_RDONLY | O_DIRECTORY, from, status); !opened)
            return opened;
        copied.info = status;
        if (::mkdirat(destination.folder, destination.name.c_str(), 0700) != 0)
            return failure(errno, "Cannot create " + destination.path);
        Descriptor to(openAt(destination.folder, destination.name, O_RDONLY | O_DIRECTORY));
        if (!to.valid()) {
            int error = errno;
            removeCopy();
            return failure(error, "Cannot create " + destination.path);
        }
        std::vector<std::string> names;
        auto listed = contentsOfDirectory(from.get(), source.path, names);
        if (!listed) {
            removeCopy();
            return listed;
        }
        for (const auto& name : names) {
            ItemAt child{from.get(), name, childPath(source.path, name)};
            struct stat childInfo;
            if (::fstatat(from.get(), name.c_str(), &childInfo, AT_SYMLINK_NOFOLLOW) != 0) {
                int error = errno;
                removeCopy();
                return failure(error, "Cannot read " + child.path);
            }
            auto& copiedChild = copied.children.emplace_back();
            ItemAt childDestination{to.get(), name, childPath(destination.path, name)};
            auto childCopy = copyAt(child, childInfo, childDestination, move, copiedChild);
            if (!childCopy) {
                removeCopy();
                return childCopy;
            }
        }
        carryAttributes(from.get(), status, to.get(), Carry::whatFits, move.setIdBits);
        return success();
    }
    return failure(EXDEV, "Cannot move the special file " + source.path + " to another file system");
}

FileResult moveAcrossFileSystems(const ItemAt& source, const ItemAt& destination, ActingFor actingFor)
{
    auto failed = [&](int error) { return failure(error, "Cannot move " + source.path + " to " + destination.path); };
    struct stat info;
    if (::fstatat(source.folder, source.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno);
    struct stat existing;
    if (::fstatat(destination.folder, destination.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return failed(EEXIST);
    CopiedItem copiedItem;
    MoveCopy move{actingFor, setIdBitsFor(actingFor), {}};
    auto copied = copyAt(source, info, destination, move, copiedItem);
    if (!copied)
        return copied;
    // The name is removed only while it still names what was copied: an item
    // swapped in meanwhile stays, and so does the source, wherever it went;
    // the copy goes again. (A swap between this look and the removal cannot
    // be told.)
    struct stat now;
    if (::fstatat(source.folder, source.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameItem(now, info)) {
        removeAt(destination);
        return FileResult{EAGAIN, "Cannot move " + source.path + " to " + destination.path + ": " + source.path +
                                      " was replaced while it was being moved"};
    }
    if (!S_ISDIR(info.st_mode)) {
        // A file written while it was copied keeps its place; the copy,
        // which may hold part of the writes, goes.
        if (!unchangedSinceCopied(now, copiedItem.info)) {
            ::unlinkat(destination.folder, destination.name.c_str(), 0);
            return FileResult{EAGAIN, "Cannot move " + source.path + " to " + destination.path + ": " + source.path +
                                          " was changed while it was being moved"};
        }
        if (::unlinkat(source.folder, source.name.c_str(), 0) != 0) {
            int error = errno;
            ::unlinkat(destination.folder, destination.name.c_str(), 0);  // the source stays whole: drop the copy
            return failed(error);
        }
        return success();
    }
    // Of a folder, only what was copied goes, as it was copied: what was
    // added or written meanwhile stays in it. A folder may be partly removed
    // by now; its copy is then the only whole one, so it stays, and the
    // failure is reported.
    bool kept = false;
    UnlinkedFiles unlinked;
    auto removed = removeCopied(source, copiedItem, info.st_dev, kept, unlinked);
    if (!removed)
        return FileResult{removed.code,
                          "Cannot move " + source.path + " to " + destination.path + ": " + removed.description};
    if (kept)
        return FileResult{EAGAIN, "Cannot move " + source.path + " to " + destination.path + ": " + source.path +
                                      " changed while it was being moved; what was added or changed is still there, "
                                      "the rest is in " + destination.path};
    return success();
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string nameOf(const std::string& path)
{
    std::string trimmed = withoutTrailingSlashes(path);
    auto slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The folder that holds `path`, opened to act in (links in its own path
// followed), or the errno.
Descriptor openParentFolder(const std::string& path, int& error)
{
    std::string parent = parentOf(withoutTrailingSlashes(path));
    Descriptor folder(retryOnInterrupt([&] { return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    error = folder.valid() ? 0 : errno;
    return folder;
}

}  // namespace

bool isDeviceNode(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && isDevice(info);
}

FileResult moveItem(const ItemAt& source, const ItemAt& destination, ActingFor actingFor)
{
    auto failed = [&](int error) { return failure(error, "Cannot move " + source.path + " to " + destination.path); };
    // Within one file system a rename would carry a device node off.
    struct stat info;
    if (::fstatat(source.folder, source.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && isDevice(info))
        return failure(EPERM, "Cannot move the device " + source.path);
    const char* from = source.name.c_str();
    const char* to = destination.name.c_str();
    if (::renameat2(source.folder, from, destination.folder, to, RENAME_NOREPLACE) == 0)
        return success();
    int error = errno;
    if (error == EXDEV)
        return moveAcrossFileSystems(source, destination, actingFor);
    if (error == EINVAL || error == ENOSYS) {
        // A file system without RENAME_NOREPLACE (or a folder moved into
        // itself, which rename refuses again below).
        struct stat existing;
        if (::fstatat(destination.folder, to, &existing, AT_SYMLINK_NOFOLLOW) == 0)
            return failed(EEXIST);
        if (::renameat(source.folder, from, destination.folder, to) == 0)
            return success();
        error = errno;
        if (error == EXDEV)
            return moveAcrossFileSystems(source, destination, actingFor);
    }
    return failed(error);
}

FileResult moveItem(const std::string& source, const std::string& destination)
{
    int error = 0;
    Descriptor from = openParentFolder(source, error);
    if (!from.valid())
        return failure(error, "Cannot move " + source + " to " + destination);
    Descriptor to = openParentFolder(destination, error);
    if (!to.valid())
        return failure(error, "Cannot move " + source + " to " + destination);
    return moveItem(ItemAt{from.get(), nameOf(source), source}, ItemAt{to.get(), nameOf(destination), destination},
                    ActingFor::self);
}

FileResult renameItem(const std::string& source, const std::string& destination)
{
    const std::string what = "Cannot rename " + source + " to " + destination;
    int error = 0;
    Descriptor from = openParentFolder(source, error);
    if (!from.valid())
        return failure(error, what);
    Descriptor to = openParentFolder(destination, error);
    if (!to.valid())
        return failure(error, what);
    const std::string fromName = nameOf(source);
    const std::string toName = nameOf(destination);
    // A rename would carry a device node off, or put a file in its place.
    struct stat info;
    if ((::fstatat(from.get(), fromName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && isDevice(info))
        || (::fstatat(to.get(), toName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && isDevice(info)))
        return failure(EPERM, what);
    if (retryOnInterrupt([&] { return ::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()); }) != 0)
        return failure(errno, what);
    return success();
}

FileResult removeItem(const ItemAt& item) { return removeAt(item); }

FileResult removeItem(const std::string& path)
{
    int error = 0;
    Descriptor folder = openParentFolder(path, error);
    if (!folder.valid())
        return failure(error, "Cannot remove " + path);
    return removeItem(ItemAt{folder.get(), nameOf(path), path});
}

FileResult createDirectory(const std::string& path, mode_t mode)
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
        auto made = createDirectory(parent, mode);
        if (!made)  // a parent that is a file is "not a directory" for this path
            return failure(made.code == EEXIST ? ENOTDIR : made.code, "Cannot create the folder " + path);
    }
    if (::mkdir(path.c_str(), mode) == 0)
        return success();
    int error = errno;
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return success();
    return failure(error, "Cannot create the folder " + path);
}

FileResult restrictFolderToOwner(const std::string& path)
{
    // Changed through a descriptor of the folder itself, so that a link put
    // in its place never hands the change to what it points at.
    Descriptor folder = openFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder.valid())
        return failure(errno, "Cannot restrict the folder " + path);
    auto seen = status(folder.get());
    if (!seen)
        return failure(errno, "Cannot restrict the folder " + path);
    if (seen->st_uid != ::geteuid())
        return failure(EPERM, "Cannot restrict the folder " + path);
    if ((seen->st_mode & 077) == 0)
        return success();
    if (::fchmod(folder.get(), seen->st_mode & 07700) != 0)
        return failure(errno, "Cannot restrict the folder " + path);
    return success();
}

FileResult createSymbolicLink(const ItemAt& item, const std::string& destination)
{
    if (::symlinkat(destination.c_str(), item.folder, item.name.c_str()) != 0)
        return failure(errno, "Cannot create the symbolic link " + item.path);
    return success();
}

FileResult createSymbolicLink(const std::string& path, const std::string& destination)
{
    if (::symlink(destination.c_str(), path.c_str()) != 0)
        return failure(errno, "Cannot create the symbolic link " + path);
    return success();
}

namespace {

void modificationTimes(Date date, struct timespec (&times)[2])
{
    double seconds = date.timeIntervalSince1970();
    double whole = std::floor(seconds);
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(whole);
    times[1].tv_nsec = static_cast<long>(std::lround((seconds - whole) * 1e9));
    if (times[1].tv_nsec >= 1000000000L) {
        times[1].tv_sec += 1;
        times[1].tv_nsec -= 1000000000L;
    }
}

}  // namespace

FileResult setModificationDate(const std::string& path, Date date)
{
    struct timespec times[2];
    modificationTimes(date, times);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return failure(errno, "Cannot set the modification date of " + path);
    return success();
}

FileResult setModificationDate(int fd, const std::string& path, Date date)
{
    struct timespec times[2];
    modificationTimes(date, times);
    if (::futimens(fd, times) != 0)
        return failure(errno, "Cannot set the modification date of " + path);
    return success();
}

FileResult setModificationDate(const ItemAt& item, Date date)
{
    struct timespec times[2];
    modificationTimes(date, times);
    if (::utimensat(item.folder, item.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(errno, "Cannot set the modification date of " + item.path);
    return success();
}

FileResult contentsOfDirectory(int folderFd, const std::string& path, std::vector<std::string>& names)
{
    return contentsOfDirectory(folderFd, path, names, nullptr);
}

FileResult contentsOfDirectory(int folderFd, const std::string& path, std::vector<std::string>& names,
                               const std::function<bool(std::string_view name)>& mayKeep)
{
    names.clear();
    // A listing of its own: the caller's descriptor may be O_PATH, and the
    // listing's position must not be shared with it.
    int fd = retryOnInterrupt([&] { return ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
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
        if (name == "." || name == "..")
            continue;
        if (mayKeep && !mayKeep(name)) {
            ::closedir(folder);
            std::vector<std::string>().swap(names);
            return failure(ENOBUFS, "Cannot list " + path);
        }
        names.push_back(std::move(name));
    }
}

FileResult contentsOfDirectory(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    Descriptor folder(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder.valid())
        return failure(errno, "Cannot list " + path);
    return contentsOfDirectory(folder.get(), path, names);
}

FileResult cloneFile(int sourceFd, const ItemAt& destination)
{
    auto fail = [](int code) { return FileResult{code, std::strerror(code)}; };
    struct stat info;
    if (::fstat(sourceFd, &info) != 0)
        return fail(errno);
    if (S_ISDIR(info.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(info.st_mode))
        return fail(EINVAL);
    Descriptor to(openAt(destination.folder, destination.name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!to.valid())
        return fail(errno);
    int error = 0;
    if (retryOnInterrupt([&] { return ::ioctl(to.get(), FICLONE, sourceFd); }) != 0)
        error = errno;
    // A clone keeps no set-id bits, whoever makes it: the helper makes clones
    // for others, and the cleanup never replaces a file that has them.
    if (error == 0)
        error = carryAttributes(sourceFd, info, to.get(), Carry::all, SetIdBits::offFiles);
    if (error != 0) {
        ::unlinkat(destination.folder, destination.name.c_str(), 0);  // created above, exclusively: ours to remove
        return fail(error);
    }
    return success();
}

FileResult cloneFile(const std::string& source, const std::string& destination)
{
    auto fail = [](int code) { return FileResult{code, std::strerror(code)}; };
    // Whatever the path names is opened without waiting (a FIFO would wait
    // for a writer) and checked through the descriptor before anything is made.
    Descriptor from(
        retryOnInterrupt([&] { return ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!from.valid())
        return fail(errno);
    int error = 0;
    Descriptor folder = openParentFolder(destination, error);
    if (!folder.valid())
        return fail(error);
    return cloneFile(from.get(), ItemAt{folder.get(), nameOf(destination), destination});
}

FileResult exchangeItems(const std::string& first, const std::string& second)
{
    if (retryOnInterrupt([&] {
            return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
        })
        == 0)
        return success();
    return failure(errno, "Cannot exchange " + first + " and " + second);
}

}  // namespace geminor::platform::FileManager
