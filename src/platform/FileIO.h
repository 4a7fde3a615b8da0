#pragma once

#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace geminor::platform {

// The one place that retries a system call interrupted by a signal: calls
// `call` until it succeeds or fails with another errno than EINTR, and
// returns its last result (errno still set on failure).
template <class Call>
auto retryOnInterrupt(Call call)
{
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// Writes all of `bytes` to `fd`, retrying EINTR and continuing after short
// writes; false (errno set) when a write fails or writes nothing.
bool writeAll(int fd, std::string_view bytes);

// Reads up to `count` bytes at `offset`, looping over short reads (network and
// FUSE file systems return them) and retrying EINTR, until `count` bytes or
// the end of the file. Returns the number read (0 at the end), or -1 (errno
// set) on error. The descriptor's own position is left alone.
ssize_t readRange(int fd, void* buffer, std::size_t count, std::uint64_t offset);

// Reads `fd` from its position to the end, at most `limit` bytes; none (errno
// set) on a read error, or when the file holds more than `limit`.
std::optional<std::string> readWhole(int fd, std::size_t limit);

// The absolute path of `path` with every link, "." and ".." resolved
// (realpath); none (errno set) when it cannot be resolved.
std::optional<std::string> realPath(const std::string& path);

// openat with O_CLOEXEC added, retried on EINTR.
FileDescriptor openAt(int folder, const std::string& name, int flags, mode_t mode = 0);
// The same without an owner, for callers that keep raw descriptors: -1 (errno set) on failure.
int openDescriptorAt(int folder, const char* name, int flags, mode_t mode = 0);
// The same relative to the working folder.
FileDescriptor openFile(const std::string& path, int flags, mode_t mode = 0);

// One read into `buffer`, retried on EINTR: the count read, 0 at the end,
// -1 (errno set) on error.
ssize_t readSome(int fd, void* buffer, std::size_t count);

// The status of a path (`followLinks`: stat, else lstat), of an entry of an
// open folder (fstatat with `flags`), or of an open descriptor; none (errno
// set) on failure.
std::optional<struct stat> status(const std::string& path, bool followLinks = true);
std::optional<struct stat> statusAt(int folder, const char* name, int flags);
inline std::optional<struct stat> statusAt(int folder, const std::string& name, int flags)
{
    return statusAt(folder, name.c_str(), flags);
}
// The same into `status`, for loops over many entries; false (errno set) on failure.
bool statusAt(int folder, const char* name, struct stat& status, int flags);
std::optional<struct stat> status(int fd);

// The status of the file system that holds `path` (statfs, links followed),
// retried on EINTR; none (errno set) on failure.
std::optional<struct statfs> fileSystemStatus(const std::string& path);

// Whether this process may use `path` as `mode` asks (access: R_OK, W_OK,
// X_OK, F_OK); false with errno set when it may not or the check fails.
bool mayAccess(const std::string& path, int mode);

}  // namespace geminor::platform
