// The single-file and single-folder operations of the helper.

#include "helper/HelperToolService+Internal.h"

#include "foundation/FileServices.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileManager.h"
#include "platform/HelperTransport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::helper {

using namespace protocol;
using detail::pathArgument;

namespace {

// Whether something is at `path`, a final symbolic link followed (a dangling
// link is nothing).
bool existsFollowingLinks(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// Whether something is at `path` itself, a symbolic link counted as it is.
bool existsAsItIs(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string parentOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string errnoText(int error) { return std::strerror(error); }

// Creates `folder` with its missing parents. Each folder made here gets the
// owner and group of the folder it is made in, so a folder the helper
// creates in a user's tree belongs to that user, not to root.
platform::FileResult createFoldersOwnedLikeParent(const std::string& folder)
{
    auto failure = [&](int error) {
        return platform::FileResult{error, "Cannot create the folder " + folder + ": " + errnoText(error)};
    };
    std::vector<std::string> missing;
    std::string existing = folder;
    struct stat status {};
    while (::stat(existing.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return failure(errno);
        missing.push_back(existing);
        existing = parentOf(existing);
    }
    if (!S_ISDIR(status.st_mode))
        return failure(ENOTDIR);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
            if (errno != EEXIST)
                return failure(errno);
            continue;  // made meanwhile by someone else: leave it as it is
        }
        ::lchown(it->c_str(), status.st_uid, status.st_gid);
    }
    return {};
}

// Reads up to `length` bytes from `offset`; the bytes or an error text.
ReadFileDataReply readRange(int fd, const std::string& path, std::uint64_t offset, std::uint64_t length)
{
    constexpr std::uint64_t largestLength = std::numeric_limits<std::int64_t>::max();
    if (offset > largestLength || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        int error = offset > largestLength ? EINVAL : errno;
        return {{}, false, "Cannot seek to " + std::to_string(offset) + " in " + path + ": " + errnoText(error)};
    }
    struct stat status {};
    std::uint64_t available = 0;
    if (::fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_size) > offset)
        available = static_cast<std::uint64_t>(status.st_size) - offset;
    std::uint64_t wanted = std::min(length, available);
    // Replies travel in one message: a range that cannot be sent is refused
    // before anything is read.
    if (length > largestLength || wanted > platform::HelperTransport::maximumMessageBytes - 4096)
        return {{}, false, "Requested length is too large: " + std::to_string(length)};

    Bytes data(static_cast<std::size_t>(wanted));
    std::size_t filled = 0;
    while (filled < data.size()) {
        ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {{}, false, "Cannot read " + path + ": " + errnoText(errno)};
        if (got == 0)
            break;  // the file shrank meanwhile
        filled += static_cast<std::size_t>(got);
    }
    data.resize(filled);
    return {std::move(data), true, ""};
}

}  // namespace

StatusReply HelperToolService::answer(const CreateDirectoryRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {false, notAbsoluteMessage(path)};
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return {true, ""};
        return {false, "A file already exists at the target directory path"};
    }
    platform::FileResult created = platform::FileManager::createDirectory(path);
    return created ? StatusReply{true, ""} : StatusReply{false, created.description};
}

StatusReply HelperToolService::answer(const RenameFileRequest& request)
{
    auto [source, sourceUsable] = pathArgument(request.sourcePath);
    auto [destination, destinationUsable] = pathArgument(request.destinationPath);
    if (!sourceUsable || !destinationUsable)
        return {false, notAbsoluteMessage(sourceUsable ? destination : source)};
    // A link is moved as it is, so a dangling one can be moved too.
    if (!existsAsItIs(source))
        return {false, "Source file does not exist: " + source};
    std::string parent = parentOf(destination);
    if (!existsFollowingLinks(parent)) {
        platform::FileResult created = createFoldersOwnedLikeParent(parent);
        if (!created)
            return {false, "Failed to create parent directory: " + created.description};
    }
    platform::FileResult moved = platform::FileManager::moveItem(source, destination);
    return moved ? StatusReply{true, ""} : StatusReply{false, moved.description};
}

StatusReply HelperToolService::answer(const DeleteFileRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {false, notAbsoluteMessage(path)};
    // A link is removed as it is, so a dangling one can be removed too.
    if (!existsAsItIs(path))
        return {false, "File does not exist: " + path};
    platform::FileResult removed = platform::FileManager::removeItem(path);
    return removed ? StatusReply{true, ""} : StatusReply{false, removed.description};
}

ReadFileDataReply HelperToolService::answer(const ReadFileDataRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {{}, false, notAbsoluteMessage(path)};
    // Only regular files: a fifo or a device could block the call forever.
    auto file = FileServices::openRegularFileForReading(path);
    if (!file)
        return {{}, false, "Cannot open file for reading: " + path};
    return readRange(file->fd(), path, request.offset, request.length);
}

NamesReply HelperToolService::answer(const ListDirectoryContentsRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {{}, false, notAbsoluteMessage(path)};
    std::vector<std::string> names;
    platform::FileResult listed = platform::FileManager::contentsOfDirectory(path, names);
    if (!listed)
        return {{}, false, listed.description};
    return {std::move(names), true, ""};
}

FileSizeReply HelperToolService::answer(const GetFileSizeRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {0, false, notAbsoluteMessage(path)};
    auto status = FileServices::stat(path);
    if (!status)
        return {0, false, "Failed to get file size for: " + path};
    return {status->fileSize, true, ""};
}

FilesExistReply HelperToolService::answer(const CheckFilesExistRequest& request)
{
    FilesExistReply reply;
    for (const auto& sent : request.paths) {
        auto [path, usable] = pathArgument(sent);
        reply.existence[sent] = usable && existsFollowingLinks(path);
    }
    reply.success = true;
    return reply;
}

StatInfoReply HelperToolService::answer(const GetStatInfoRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {0, 0, 0, 0, 0, 0, false, notAbsoluteMessage(path)};
    auto status = FileServices::stat(path);
    if (!status)
        return {0, 0, 0, 0, 0, 0, false, "stat() failed for: " + path};
    return {status->fileSize, status->deviceID, status->modDateEpoch, status->mode, status->uid, status->gid,
            true, ""};
}

ExtendedAttributesReply HelperToolService::answer(const GetExtendedAttributesRequest& request)
{
    ExtendedAttributesReply reply;
    reply.success = true;  // a file without readable attributes simply has none
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return reply;
    // The list holds the user namespace only, like what may be set.
    for (const auto& name : platform::ExtendedAttributes::names(path)) {
        auto value = platform::ExtendedAttributes::value(path, name);
        if (value && !value->empty())
            reply.attributes[name] = std::move(*value);
    }
    return reply;
}

StatusReply HelperToolService::answer(const SetOwnershipRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {false, notAbsoluteMessage(path)};
    if (::chown(path.c_str(), request.uid, request.gid) != 0)
        return {false, errnoText(errno)};
    return {true, ""};
}

StatusReply HelperToolService::answer(const SetPermissionsRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {false, notAbsoluteMessage(path)};
    if (::chmod(path.c_str(), request.mode) != 0)
        return {false, errnoText(errno)};
    return {true, ""};
}

StatusReply HelperToolService::answer(const CreateSymbolicLinkRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {false, notAbsoluteMessage(path)};
    // The destination may be relative: it is the link's text, not a path the
    // helper opens.
    std::string destination = standardizePath(request.destination);
    if (destination.find('\0') != std::string::npos)
        return {false, "Cannot create the symbolic link " + path + ": " + errnoText(EINVAL)};
    platform::FileResult linked = platform::FileManager::createSymbolicLink(path, destination);
    return linked ? StatusReply{true, ""} : StatusReply{false, linked.description};
}

StatusReply HelperToolService::answer(const CloneFileRequest& request)
{
    auto [source, sourceUsable] = pathArgument(request.sourcePath);
    auto [destination, destinationUsable] = pathArgument(request.destinationPath);
    if (!sourceUsable || !destinationUsable)
        return {false, notAbsoluteMessage(sourceUsable ? destination : source)};
    if (!existsFollowingLinks(source))
        return {false, "Source file does not exist: " + source};
    platform::FileResult cloned = platform::FileManager::cloneFile(source, destination);
    return cloned ? StatusReply{true, ""} : StatusReply{false, "clonefile() failed: " + errnoText(cloned.code)};
}

StatusReply HelperToolService::answer(const SetFileAttributesRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {false, notAbsoluteMessage(path)};
    auto entry = request.attributes.find("modificationDate");
    if (entry == request.attributes.end() || !std::holds_alternative<platform::Date>(entry->second))
        return {false, "No supported attributes provided (only modificationDate is allowed)"};
    platform::FileResult set =
        platform::FileManager::setModificationDate(path, std::get<platform::Date>(entry->second));
    return set ? StatusReply{true, ""} : StatusReply{false, set.description};
}

StatusReply HelperToolService::answer(const SetExtendedAttributesRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {false, notAbsoluteMessage(path)};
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
    std::string failed;
    for (const auto& [name, value] : request.xattrs) {
        bool set = name.find('\0') == std::string::npos && platform::ExtendedAttributes::set(path, name, value) == 0;
        if (!set)
            failed += (failed.empty() ? "" : ", ") + name;
    }
    if (!failed.empty())
        return {false, "Failed to set xattrs: " + failed};
    return {true, ""};
}

BlockOffsetReply HelperToolService::answer(const GetPhysicalBlockOffsetRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {0, false, notAbsoluteMessage(path)};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {0, false, "open() failed: " + errnoText(errno)};
    // The extent that holds the file's first byte, with delayed allocations
    // flushed first so a new file has its place on the device.
    alignas(fiemap) std::uint8_t buffer[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(buffer);
    map->fm_start = 0;
    map->fm_length = 1;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    int result = ::ioctl(fd, FS_IOC_FIEMAP, map);
    int error = errno;
    ::close(fd);
    if (result != 0)
        return {0, false, "fcntl() failed: " + errnoText(error)};
    const fiemap_extent& extent = map->fm_extents[0];
    if (map->fm_mapped_extents == 0 || extent.fe_logical > 0)
        return {0, false, "fcntl() failed: " + errnoText(ENXIO)};  // no data at offset 0
    return {static_cast<std::int64_t>(extent.fe_physical), true, ""};
}

}  // namespace geminor::helper
