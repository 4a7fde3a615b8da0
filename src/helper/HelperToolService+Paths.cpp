// How the helper reaches the items its requests name (see platform/SafePath.h).

#include "helper/HelperToolService+Internal.h"

#include "platform/FileIO.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace geminor::helper::detail {

PathArgument pathArgument(const std::string& sent)
{
    PathArgument argument;
    argument.problem = platform::SafePath::problem(sent);
    // The problem is judged on the text as sent, and only a path that passes is tidied: "/a//b/"
    // becomes "/a/b", while a refused one is quoted back unchanged.
    argument.path = argument.problem ? sent : platform::SafePath::tidy(sent);
    return argument;
}

std::string unusableMessage(const PathArgument& argument)
{
    // An empty path counts as relative; it is tested first because front() on an empty string is
    // undefined.
    if (argument.path.empty() || argument.path.front() != '/')
        return HelperToolService::notAbsoluteMessage(argument.path);
    return "Refused path " + argument.path + ": " + argument.problem.value_or("");
}

std::string unreachableMessage(const std::string& path, int error)
{
    // The system's text for ELOOP speaks of too many links, which would mislead when a single one
    // stops the walk.
    if (error == ELOOP)
        return "Cannot reach " + path + ": a symbolic link in the path is not followed";
    return "Cannot reach " + path + ": " + std::strerror(error);
}

std::optional<Located> locate(const std::string& path, int& error)
{
    auto parent = platform::SafePath::openParent(path, error);
    if (!parent)
        return std::nullopt;
    return Located{std::move(*parent), path};
}

std::optional<platform::SafePath::Item> openItem(const std::string& path, int& error)
{
    auto located = locate(path, error);
    if (!located)
        return std::nullopt;
    // The name is looked up in the folder already held open, so the path is not walked a second
    // time.
    return platform::SafePath::openItem(located->parent.folder.get(), located->parent.name, error);
}

platform::FileDescriptor openRegularFile(const std::string& path, std::string& why, int extraFlags)
{
    int error = 0;
    auto item = openItem(path, error);
    if (!item) {
        why = error == ELOOP ? "a symbolic link in the path is not followed" : std::strerror(error);
        return platform::FileDescriptor();
    }
    // Tested before the regular-file check, which a link would fail too, with a less exact reason.
    if (S_ISLNK(item->status.st_mode)) {
        why = "is a symbolic link";
        return platform::FileDescriptor();
    }
    // Devices and fifos are never opened: opening one can act on it or wait forever.
    if (!S_ISREG(item->status.st_mode)) {
        why = "not a regular file";
        return platform::FileDescriptor();
    }
    // Reopened from the descriptor whose type was just checked, not by path, so another file put
    // under that name meanwhile is not the one read.
    platform::FileDescriptor file = platform::SafePath::reopenForReading(item->fd.get(), error, extraFlags);
    if (!file.valid())
        why = platform::SafePath::descriptorPathsAvailable() ? std::strerror(error) : withoutProcReason;
    return file;
}

std::optional<std::string> withoutProcMessage(const std::string& failure, const std::string& path,
                                              const std::string& why)
{
    // Compares the text, not the pointer. After a successful open `why` is still empty, so callers
    // can ask this before they test the descriptor.
    if (why != withoutProcReason)
        return std::nullopt;
    return failure + " " + path + ": " + why;
}

bool statusOf(const std::string& path, struct stat& status, int& error)
{
    std::optional<struct stat> found;
    // The root has no name inside a parent folder, and it cannot be a link.
    if (path == "/") {
        found = platform::status(path);
    } else if (auto located = locate(path, error)) {
        found = platform::statusAt(located->parent.folder.get(), located->parent.name, AT_SYMLINK_NOFOLLOW);
    } else {
        // locate has already set `error`.
        return false;
    }
    if (!found) {
        error = errno;
        return false;
    }
    status = *found;
    return true;
}

}  // namespace geminor::helper::detail
