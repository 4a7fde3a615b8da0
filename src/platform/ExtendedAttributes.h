#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace geminor::platform {

// Extended attributes of the user namespace ("user.*"), the only namespace an
// ordinary user can write and the one that travels with copies and clones.
// Names are used exactly as the file system reports them. Symbolic links are
// followed. All calls retry EINTR and grow their buffer when an attribute
// grows between the size query and the read. Thread-safe (no shared state).
namespace ExtendedAttributes {

// True for names of the user namespace.
bool isUserName(const std::string& name);

// Names of the user-namespace attributes of `path`, in list order; empty
// when the file has none or the list cannot be read (then `error` holds the
// errno when given).
std::vector<std::string> names(const std::string& path, int* error = nullptr);
std::vector<std::string> names(int fd, int* error = nullptr);

// The value of one attribute, or nothing with `error` set to the errno.
std::optional<std::vector<std::uint8_t>> value(const std::string& path, const std::string& name, int* error = nullptr);
std::optional<std::vector<std::uint8_t>> value(int fd, const std::string& name, int* error = nullptr);

// Writes one attribute (created or replaced); 0 or the errno.
int set(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& value);
int set(int fd, const std::string& name, const std::vector<std::uint8_t>& value);

// Copies every user-namespace attribute of `fromFd` to `toFd`; 0 or the errno
// of the first failure. A destination file system without attribute support
// (ENOTSUP) counts as a failure too; callers decide whether that matters.
int copyAll(int fromFd, int toFd);

}  // namespace ExtendedAttributes

}  // namespace geminor::platform
