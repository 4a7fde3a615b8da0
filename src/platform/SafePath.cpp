/*
 * Reaches folders and files through a chain of descriptors that starts at "/". problem() judges
 * only the text and the openers do not call it, so it has to come first. walk() opens each
 * component relative to the folder before it and serves both openFolder and openParent. A caller
 * can pass the folder and name from openParent to openItem, then get a readable descriptor from
 * reopenForReading. The error argument is 0 on success and an errno value on failure.
 */
#include "platform/SafePath.h"

#include "platform/FileIO.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <vector>

namespace geminor::platform::SafePath {

namespace {

int openAt(int folder, const std::string& name, int flags)
{
    // release() gives up ownership, so callers must wrap the raw descriptor at once or it leaks.
    return platform::openAt(folder, name, flags | O_NOFOLLOW | O_NOCTTY).release();
}

// Walks `parts` from "/" as folders; the last open uses `lastFlags`.
FileDescriptor walk(const std::vector<std::string_view>& parts, int lastFlags, int& error)
{
    // With no parts, "/" is itself the last open and takes lastFlags. Otherwise O_PATH is enough
    // to step through it and needs no read permission on the folder.
    FileDescriptor folder(openAt(AT_FDCWD, "/", parts.empty() ? lastFlags | O_DIRECTORY : O_PATH | O_DIRECTORY));
    error = folder.valid() ? 0 : errno;
    for (std::size_t i = 0; folder.valid() && i < parts.size(); ++i) {
        int flags = (i + 1 == parts.size() ? lastFlags : O_PATH) | O_DIRECTORY;
        std::string name(parts[i]);
        FileDescriptor next(openAt(folder.get(), name, flags));
        // This must run before folder is replaced, since the name is looked up in the old folder,
        // and before another call can change errno. Moving the invalid descriptor into folder then
        // ends the loop.
        if (!next.valid())
            error = linkOrErrno(folder.get(), name);
        folder = std::move(next);
    }
    return folder;
}

}  // namespace

int linkOrErrno(int folder, const std::string& name)
{
    // Saved first because fstatat may overwrite errno.
    int error = errno;
    struct stat status {};
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR just as a plain file
    // does, so the item's type decides. If fstatat fails too, the first error stands.
    if ((error == ENOTDIR || error == ELOOP) && ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
    return error;
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::optional<std::string> problem(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return std::string("not an absolute path");
    if (path.size() > maximumPathBytes)
        return std::string("path too long");
    if (path.find('\0') != std::string_view::npos)
        return std::string("path holds a NUL byte");
    // Whole components are compared, so names such as "a..b" or "..." pass.
    for (std::string_view part : components(path)) {
        if (part == "." || part == "..")
            return std::string("path holds a \".\" or \"..\" component");
    }
    return std::nullopt;
}

std::string tidy(std::string_view path)
{
    std::string result;
    for (std::string_view part : components(path)) {
        result += '/';
        result += part;
    }
    return result.empty() ? "/" : result;
}

FileDescriptor openFolder(std::string_view path, int lastFlags, int& error)
{
    return walk(components(path), lastFlags, error);
}

std::optional<Parent> openParent(std::string_view path, int& error)
{
    std::vector<std::string_view> parts = components(path);
    if (parts.empty()) {
        error = EINVAL;
        return std::nullopt;
    }
    // Copied into a string because the parts are views into path, while the returned Parent may
    // outlive it.
    std::string name(parts.back());
    parts.pop_back();
    FileDescriptor folder = walk(parts, O_PATH, error);
    if (!folder.valid())
        return std::nullopt;
    return Parent{std::move(folder), std::move(name)};
}

std::optional<Item> openItem(int folder, const std::string& name, int& error)
{
    Item item;
    // O_PATH does not open the contents, so a FIFO cannot block here and no read permission on the
    // item is needed.
    item.fd = FileDescriptor(openAt(folder, name, O_PATH));
    if (!item.fd.valid() || ::fstat(item.fd.get(), &item.status) != 0) {
        error = errno;
        return std::nullopt;
    }
    error = 0;
    return item;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool descriptorPathsAvailable()
{
    struct statfs status {};
    // The type check rules out an ordinary directory that merely exists at this path.
    return ::statfs("/proc/self/fd", &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

FileDescriptor reopenForReading(int fd, int& error, int extraFlags)
{
    // The /proc name is a link by nature: this one open follows it.
    FileDescriptor reopened = platform::openAt(AT_FDCWD, descriptorPath(fd), O_RDONLY | O_NOCTTY | extraFlags);
    error = reopened.valid() ? 0 : errno;
    return reopened;
}

}  // namespace geminor::platform::SafePath
