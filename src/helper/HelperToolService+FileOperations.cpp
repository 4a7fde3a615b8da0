// The single-file and single-folder operations of the helper. Every path is
// reached from "/" without following a link (HelperToolService+Paths.cpp),
// and every action runs on a descriptor or relative to the descriptor of the
// folder that holds the item.

#include "helper/HelperToolService+Internal.h"

#include "foundation/FileServices.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileIO.h"
#include "platform/FileManager.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace geminor::helper {

using namespace protocol;
using detail::pathArgument;
using detail::unusableMessage;
using platform::FileDescriptor;

namespace {

std::string errnoText(int error) { return std::strerror(error); }

std::string parentOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

int openFolderAt(int folder, const std::string& name)
{
    return platform::openAt(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW).release();
}

// Creates the folder `path` (usable) and its missing parents, walking from
// "/" without following links. Each new folder gets the owner and group of
// the folder it is made in, so a folder the helper creates in a user's tree
// belongs to that user.
platform::FileResult createFolders(const std::string& path)
{
    auto failure = [&](int error) {
        std::string why = error == ELOOP ? "a symbolic link in the path is not followed" : errnoText(error);
        return platform::FileResult{error, "Cannot create the folder " + path + ": " + why};
    };
    FileDescriptor folder(openFolderAt(AT_FDCWD, "/"));
    if (!folder.valid())
        return failure(errno);
    for (std::string_view component : platform::SafePath::components(path)) {
        std::string name(component);
        FileDescriptor next(openFolderAt(folder.get(), name));
        int error = next.valid() ? 0 : platform::SafePath::linkOrErrno(folder.get(), name);
        if (!next.valid() && error == ENOENT) {
            if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return failure(errno);
            if (auto parent = platform::status(folder.get()))
                ::fchownat(folder.get(), name.c_str(), parent->st_uid, parent->st_gid, AT_SYMLINK_NOFOLLOW);
            next = FileDescriptor(openFolderAt(folder.get(), name));
            error = next.valid() ? 0 : platform::SafePath::linkOrErrno(folder.get(), name);
        }
        if (!next.valid())
            return failure(error);
        folder = std::move(next);
    }
    return {};
}

// Reads up to `length` bytes from `offset`, when `memory` has room for them
// (held twice: as read, and in the encoded reply); the bytes or an error text.
ReadFileDataReply readRange(int fd, const std::string& path, std::uint64_t offset, std::uint64_t length,
                            MemoryBudget::Share& memory, const std::string& noMemoryReason)
{
    constexpr std::uint64_t largestLength = std::numeric_limits<std::int64_t>::max();
    if (offset > largestLength)
        return {{}, false, "Cannot seek to " + std::to_string(offset) + " in " + path + ": " + errnoText(EINVAL)};
    auto status = platform::status(fd);
    std::uint64_t available = 0;
    if (status && static_cast<std::uint64_t>(status->st_size) > offset)
        available = static_cast<std::uint64_t>(status->st_size) - offset;
    std::uint64_t wanted = std::min(length, available);
    // The bytes are held in memory and sent in one message: a range that
    // holds more than one read answers is refused before anything is read.
    if (length > largestLength || wanted > maximumReadLength)
        return {{}, false, "Requested length is too large: " + std::to_string(length)};
    if (!memory.take(static_cast<std::size_t>(2 * wanted)))
        return {{}, false, "Cannot read " + path + ": the reply " + noMemoryReason};

    Bytes data(static_cast<std::size_t>(wanted));
    ssize_t filled = platform::readRange(fd, data.data(), data.size(), offset);
    if (filled < 0)
        return {{}, false, "Cannot read " + path + ": " + errnoText(errno)};
    data.resize(static_cast<std::size_t>(filled));  // the file may have shrunk meanwhile
    return {std::move(data), true, ""};
}

// The item at `path` opened as itself (O_PATH, a link not followed) for a
// change of its owner, mode or attributes: only regular files, folders and
// (where `linksToo`) links; devices, fifos and sockets are the system's.
// An error text when it is none of these or cannot be reached.
std::optional<platform::SafePath::Item> itemToChange(const std::string& path, bool linksToo, std::string& why)
{
    int error = 0;
    auto item = detail::openItem(path, error);
    if (!item) {
        why = error == ELOOP ? detail::unreachableMessage(path, error) : errnoText(error);
        return std::nullopt;
    }
    mode_t kind = item->status.st_mode & S_IFMT;
    if (kind == S_IFLNK && !linksToo) {
        why = "Refused: " + path + " is a symbolic link";
        return std::nullopt;
    }
    if (kind != S_IFREG && kind != S_IFDIR && kind != S_IFLNK) {
        why = "Refused: " + path + " is not a regular file, folder or symbolic link";
        return std::nullopt;
    }
    return item;
}

// The refusal of the first of two path arguments that is not usable.
std::optional<std::string> firstUnusable(const detail::PathArgument& first, const detail::PathArgument& second)
{
    if (!first.usable())
        return unusableMessage(first);
    if (!second.usable())
        return unusableMessage(second);
    return std::nullopt;
}

}  // namespace

StatusReply HelperToolService::answer(const CreateDirectoryRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {false, unusableMessage(argument)};
    const std::string& path = argument.path;
    int error = 0;
    if (auto located = detail::locate(path, error)) {
        if (auto status = platform::statusAt(located->parent.folder.get(), located->parent.name, AT_SYMLINK_NOFOLLOW)) {
            if (S_ISDIR(status->st_mode))
                return {true, ""};
            if (S_ISLNK(status->st_mode))
                return {false, "Cannot create the folder " + path + ": a symbolic link in the path is not followed"};
            return {false, "A file already exists at the target directory path"};
        }
    } else if (path == "/") {
        return {true, ""};
    }
    // A source folder's recovery folder, made here, is its owner's.
    platform::FileResult created = createFolders(path);
    return created ? StatusReply{true, ""} : StatusReply{false, created.description};
}

StatusReply HelperToolService::answer(const RenameFileRequest& request)
{
    auto sourceArgument = pathArgument(request.sourcePath);
    auto destinationArgument = pathArgument(request.destinationPath);
    if (auto refused = firstUnusable(sourceArgument, destinationArgument))
        return {false, *refused};
    const std::string& source = sourceArgument.path;
    const std::string& destination = destinationArgument.path;

    int error = 0;
    auto from = detail::locate(source, error);
    // A link is moved as it is, so a dangling one can be moved too.
    if (from && !platform::statusAt(from->parent.folder.get(), from->parent.name, AT_SYMLINK_NOFOLLOW))
        error = errno;
    if (!from || error != 0) {
        if (error == ENOENT)
            return {false, "Source file does not exist: " + source};
        return {false, detail::unreachableMessage(source, error)};
    }
    auto to = detail::locate(destination, error);
    if (!to && (error == ENOENT || error == ENOTDIR)) {
        platform::FileResult created = createFolders(parentOf(destination));
        if (!created)
            return {false, "Failed to create parent directory: " + created.description};
        to = detail::locate(destination, error);
    }
    if (!to)
        return {false, detail::unreachableMessage(destination, error)};
    // Files copied to another file system are root's making, for the client.
    platform::FileResult moved =
        platform::FileManager::moveItem(from->item(), to->item(), platform::FileManager::ActingFor::client);
    return moved ? StatusReply{true, ""} : StatusReply{false, moved.description};
}

StatusReply HelperToolService::answer(const DeleteFileRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {false, unusableMessage(argument)};
    const std::string& path = argument.path;
    int error = 0;
    auto located = detail::locate(path, error);
    // A link is removed as it is, so a dangling one can be removed too.
    if (located && !platform::statusAt(located->parent.folder.get(), located->parent.name, AT_SYMLINK_NOFOLLOW))
        error = errno;
    if (!located || error != 0) {
        if (error == ENOENT)
            return {false, "File does not exist: " + path};
        return {false, detail::unreachableMessage(path, error)};
    }
    platform::FileResult removed = platform::FileManager::removeItem(located->item());
    return removed ? StatusReply{true, ""} : StatusReply{false, removed.description};
}

ReadFileDataReply HelperToolService::answer(const ReadFileDataRequest& request, MemoryBudget::Share& memory)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {{}, false, unusableMessage(argument)};
    std::string why;
    FileDescriptor file = detail::openRegularFile(argument.path, why);
    if (auto missing = detail::withoutProcMessage("Cannot open file for reading:", argument.path, why))
        return {{}, false, *missing};
    if (!file.valid())
        return {{}, false, "Cannot open file for reading: " + argument.path};
    return readRange(file.get(), argument.path, request.offset, request.length, memory, noMemoryReason());
}

NamesReply HelperToolService::answer(const ListDirectoryContentsRequest& request, MemoryBudget::Share& memory)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {{}, false, unusableMessage(argument)};
    int error = 0;
    FileDescriptor folder = platform::SafePath::openFolder(argument.path, O_RDONLY, error);
    if (!folder.valid())
        return {{}, false, "Cannot list " + argument.path + ": " +
                               (error == ELOOP ? "a symbolic link in the path is not followed" : errnoText(error))};
    std::vector<std::string> names;
    // A folder may hold millions of names; the list stops where the memory
    // for replies does.
    detail::ReplyMemory replyMemory(memory);
    platform::FileResult listed =
        platform::FileManager::contentsOfDirectory(folder.get(), argument.path, names, [&](std::string_view name) {
            return replyMemory.add(detail::textCost(name.size()));
        });
    if (listed.code == ENOBUFS)
        return {{}, false, "Cannot list " + argument.path + ": the reply " + noMemoryReason()};
    if (!listed)
        return {{}, false, listed.description};
    return {std::move(names), true, ""};
}

FileSizeReply HelperToolService::answer(const GetFileSizeRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {0, false, unusableMessage(argument)};
    struct stat status {};
    int error = 0;
    if (!detail::statusOf(argument.path, status, error))
        return {0, false, "Failed to get file size for: " + argument.path};
    return {static_cast<std::uint64_t>(status.st_size), true, ""};
}

FilesExistReply HelperToolService::answer(const CheckFilesExistRequest& request, const StopTest& shouldStop,
                                          MemoryBudget::Share& memory)
{
    FilesExistReply reply;
    detail::ReplyMemory replyMemory(memory);
    for (const auto& sent : request.paths) {
        if (shouldStop && shouldStop())
            return {{}, false, "Failed to check which files exist: " + std::string(detail::stoppedReason)};
        // A map entry holds its own copy of the path.
        if (!replyMemory.add(64 + detail::textCost(sent.size())))
            return {{}, false, "Failed to check which files exist: the reply " + noMemoryReason()};
        auto argument = pathArgument(sent);
        struct stat status {};
        int error = 0;
        reply.existence[sent] = argument.usable() && detail::statusOf(argument.path, status, error);
    }
    reply.success = true;
    return reply;
}

StatInfoReply HelperToolService::answer(const GetStatInfoRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {0, 0, 0, 0, 0, 0, false, unusableMessage(argument)};
    struct stat status {};
    int error = 0;
    if (!detail::statusOf(argument.path, status, error))
        return {0, 0, 0, 0, 0, 0, false, "stat() failed for: " + argument.path};
    auto result = FileServices::statResult(status);
    return {result.fileSize, result.deviceID, result.modDateEpoch, result.mode, result.uid, result.gid, true, ""};
}

ExtendedAttributesReply HelperToolService::answer(const GetExtendedAttributesRequest& request,
                                                  MemoryBudget::Share& memory)
{
    ExtendedAttributesReply reply;
    reply.success = true;  // a file without readable attributes simply has none
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return reply;
    // Links carry no user attributes; devices, fifos and sockets are not read.
    std::string why;
    auto item = itemToChange(argument.path, false, why);
    if (!item)
        return reply;
    // The list holds the user namespace only, like what may be set. Without
    // /proc nothing can be read: that is a failure, not a file without any.
    if (!platform::SafePath::descriptorPathsAvailable())
        return {{}, false,
                "Cannot read the extended attributes of " + argument.path + ": " + detail::withoutProcReason};
    std::string reached = platform::SafePath::descriptorPath(item->fd.get());
    detail::ReplyMemory replyMemory(memory);
    for (const auto& name : platform::ExtendedAttributes::names(reached)) {
        auto value = platform::ExtendedAttributes::value(reached, name);
        if (!value || value->empty())
            continue;
        // Thousands of values of 64 KiB each fit on some file systems.
        if (!replyMemory.add(64 + detail::textCost(name.size()) + detail::textCost(value->size())))
            return {{}, false, "Cannot read the extended attributes of " + argument.path + ": the reply " +
                                   noMemoryReason()};
        reply.attributes[name] = std::move(*value);
    }
    return reply;
}

StatusReply HelperToolService::answer(const SetOwnershipRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {false, unusableMessage(argument)};
    std::string why;
    auto item = itemToChange(argument.path, true, why);
    if (!item)
        return {false, why};
    // On the item itself: a link gets a new owner, its target none.
    if (::fchownat(item->fd.get(), "", request.uid, request.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return {false, errnoText(errno)};
    return {true, ""};
}

StatusReply HelperToolService::answer(const SetPermissionsRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {false, unusableMessage(argument)};
    // Set-user-ID, set-group-ID and sticky bits are never handed out: with
    // them, a file of root's becomes a way to run anything as root.
    if (request.mode & (S_ISUID | S_ISGID | S_ISVTX))
        return {false, "Refused: set-user-ID, set-group-ID and sticky bits cannot be set through the helper"};
    std::string why;
    auto item = itemToChange(argument.path, false, why);
    if (!item)
        return {false, why};
    // The descriptor is O_PATH, which fchmod does not take; its /proc name
    // reaches the very item it holds, where /proc is mounted.
    if (!platform::SafePath::descriptorPathsAvailable())
        return {false, "Cannot change the permissions of " + argument.path + ": " + detail::withoutProcReason};
    if (::chmod(platform::SafePath::descriptorPath(item->fd.get()).c_str(), request.mode & 0777) != 0)
        return {false, errnoText(errno)};
    return {true, ""};
}

StatusReply HelperToolService::answer(const CreateSymbolicLinkRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {false, unusableMessage(argument)};
    // The destination is the link's text, not a path the helper opens, so it
    // may be relative and hold "..".
    std::string destination = standardizePath(request.destination);
    if (destination.find('\0') != std::string::npos || destination.size() > platform::SafePath::maximumPathBytes)
        return {false, "Cannot create the symbolic link " + argument.path + ": " + errnoText(EINVAL)};
    int error = 0;
    auto located = detail::locate(argument.path, error);
    if (!located)
        return {false, detail::unreachableMessage(argument.path, error)};
    platform::FileResult linked = platform::FileManager::createSymbolicLink(located->item(), destination);
    return linked ? StatusReply{true, ""} : StatusReply{false, linked.description};
}

StatusReply HelperToolService::answer(const CloneFileRequest& request)
{
    auto sourceArgument = pathArgument(request.sourcePath);
    auto destinationArgument = pathArgument(request.destinationPath);
    if (auto refused = firstUnusable(sourceArgument, destinationArgument))
        return {false, *refused};
    // The source is opened once and cloned from that descriptor, which gives
    // the clone its owner and mode too; opening it never waits.
    std::string why;
    FileDescriptor source = detail::openRegularFile(sourceArgument.path, why, O_NONBLOCK);
    if (auto missing = detail::withoutProcMessage("Cannot read the source file", sourceArgument.path, why))
        return {false, *missing};
    if (!source.valid())
        return {false, "Source file does not exist: " + sourceArgument.path};
    int error = 0;
    auto destination = detail::locate(destinationArgument.path, error);
    if (!destination)
        return {false, detail::unreachableMessage(destinationArgument.path, error)};
    platform::FileResult cloned = platform::FileManager::cloneFile(source.get(), destination->item());
    return cloned ? StatusReply{true, ""} : StatusReply{false, "clonefile() failed: " + errnoText(cloned.code)};
}

StatusReply HelperToolService::answer(const SetFileAttributesRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {false, unusableMessage(argument)};
    auto entry = request.attributes.find("modificationDate");
    if (entry == request.attributes.end() || !std::holds_alternative<platform::Date>(entry->second))
        return {false, "No supported attributes provided (only modificationDate is allowed)"};
    int error = 0;
    auto located = detail::locate(argument.path, error);
    if (!located)
        return {false, detail::unreachableMessage(argument.path, error)};
    platform::FileResult set =
        platform::FileManager::setModificationDate(located->item(), std::get<platform::Date>(entry->second));
    return set ? StatusReply{true, ""} : StatusReply{false, set.description};
}

StatusReply HelperToolService::answer(const SetExtendedAttributesRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {false, unusableMessage(argument)};
    // Only the user namespace: as root, the helper could otherwise write
    // file capabilities, security labels or trusted attributes for anyone.
    std::string refused;
    bool anyRefused = false;
    for (const auto& entry : request.xattrs) {
        if (platform::ExtendedAttributes::isUserName(entry.first))
            continue;
        refused += (anyRefused ? ", " : "") + entry.first;
        anyRefused = true;
    }
    if (anyRefused)
        return {false, "Only user extended attributes (user.*) can be set: " + refused};
    std::string why;
    auto item = itemToChange(argument.path, false, why);
    if (!item)
        return {false, why};
    if (!platform::SafePath::descriptorPathsAvailable())
        return {false, "Cannot set the extended attributes of " + argument.path + ": " + detail::withoutProcReason};
    std::string reached = platform::SafePath::descriptorPath(item->fd.get());
    std::string failed;
    for (const auto& [name, value] : request.xattrs) {
        bool set = name.find('\0') == std::string::npos && platform::ExtendedAttributes::set(reached, name, value) == 0;
        if (!set)
            failed += (failed.empty() ? "" : ", ") + name;
    }
    if (!failed.empty())
        return {false, "Failed to set xattrs: " + failed};
    return {true, ""};
}

BlockOffsetReply HelperToolService::answer(const GetPhysicalBlockOffsetRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {0, false, unusableMessage(argument)};
    std::string why;
    FileDescriptor file = detail::openRegularFile(argument.path, why);
    if (auto missing = detail::withoutProcMessage("Cannot open", argument.path, why))
        return {0, false, *missing};
    if (!file.valid())
        return {0, false, "open() failed: " + why};
    // The extent that holds the file's first byte, with delayed allocations
    // flushed first so a new file has its place on the device.
    alignas(fiemap) std::uint8_t buffer[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(buffer);
    map->fm_start = 0;
    map->fm_length = 1;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    if (::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0)
        return {0, false, "fcntl() failed: " + errnoText(errno)};
    const fiemap_extent& extent = map->fm_extents[0];
    if (map->fm_mapped_extents == 0 || extent.fe_logical > 0)
        return {0, false, "fcntl() failed: " + errnoText(ENXIO)};  // no data at offset 0
    return {static_cast<std::int64_t>(extent.fe_physical), true, ""};
}

}  // namespace geminor::helper
