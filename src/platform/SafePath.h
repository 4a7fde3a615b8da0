#pragma once

#include "platform/FileDescriptor.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace geminor::platform {

// Paths that another, less trusted process hands to a privileged one, and
// how the privileged side reaches them without being steered elsewhere.
//
// A usable path is absolute, holds no NUL byte and no "." or ".." component,
// and is at most `maximumPathBytes` long; repeated and trailing slashes are
// ignored. It is resolved from "/" one component at a time with O_NOFOLLOW,
// so a symbolic link anywhere in it (planted by whoever may write one of its
// folders) stops the walk instead of leading it to another place, and every
// action then runs relative to the descriptor of the folder that holds the
// item, never by its path again.
namespace SafePath {

inline constexpr std::size_t maximumPathBytes = 4095;

// Why `path` is not usable, or none.
std::optional<std::string> problem(std::string_view path);

// The components of `path`, in order, empty ones left out.
std::vector<std::string_view> components(std::string_view path);

// `path` with its repeated and trailing slashes taken out ("/" stays "/").
// Only for a path without a problem.
std::string tidy(std::string_view path);

// After an openat of `name` in `folder` as a folder without following links
// failed: ELOOP when `name` is a symbolic link, ENOTDIR when it is something
// else that is no folder, else the errno of that failure.
int linkOrErrno(int folder, const std::string& name);

// Opens the folder at `path` (checked with problem() first) walking from "/"
// without following any link: O_DIRECTORY | O_NOFOLLOW for every component.
// `lastFlags` are the flags of the last open: O_PATH to act relative to the
// folder, O_RDONLY to list it. An invalid descriptor and the errno on failure
// (ELOOP where a component is a symbolic link).
FileDescriptor openFolder(std::string_view path, int lastFlags, int& error);

// The folder that holds the last component of `path`, opened as openFolder
// does (O_PATH), and that component's name. "/" has no such folder (EINVAL).
struct Parent {
    FileDescriptor folder;
    std::string name;
};
std::optional<Parent> openParent(std::string_view path, int& error);

// The item `name` in `folder`, opened with O_PATH | O_NOFOLLOW (a link is
// opened as itself), and its status. Acting on this descriptor acts on the
// item that was checked, whatever replaces its name meanwhile.
struct Item {
    FileDescriptor fd;
    struct stat status {};
};
std::optional<Item> openItem(int folder, const std::string& name, int& error);

// The path of an O_PATH descriptor under /proc/self/fd: how calls that take
// no descriptor of that kind (chmod, xattrs, reopening for reading) reach the
// very item the descriptor holds.
std::string descriptorPath(int fd);

// Whether /proc is mounted where descriptorPath() looks: without it those
// paths name nothing, and nothing can be reached through them.
bool descriptorPathsAvailable();

// Reopens an O_PATH descriptor of a regular file for reading, with
// `extraFlags` (O_NONBLOCK: a lease on the file refuses the open rather
// than hold it until the lease is broken).
FileDescriptor reopenForReading(int fd, int& error, int extraFlags = 0);

}  // namespace SafePath

}  // namespace geminor::platform
