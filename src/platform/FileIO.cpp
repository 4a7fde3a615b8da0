/*
 * Wraps POSIX file calls so that failure comes back as false, -1, an empty optional or an invalid
 * descriptor, and a failed system call leaves its reason in errno for the caller to read before
 * its next call. The transfers loop until done, at the end or failed, while readSome reads once.
 * Opens all end in openDescriptorAt. Descriptors passed in stay open.
 */
#include "platform/FileIO.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace geminor::platform {

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t wrote = retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
        // Zero counts as failure too: it would take nothing off bytes, and the loop could spin
        // forever.
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

ssize_t readRange(int fd, void* buffer, std::size_t count, std::uint64_t offset)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // For 100 bytes at offset 50, a first read of 60 leaves 40 to fetch at offset 110.
        ssize_t n = retryOnInterrupt(
            [&] { return ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done)); });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

std::optional<std::string> readWhole(int fd, std::size_t limit)
{
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t got = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return text;
        // Checked before appending, so text never outgrows limit. With a limit of 10000 and a
        // first read of 8192, a second of 1808 fits and one of 1809 is refused.
        if (text.size() + static_cast<std::size_t>(got) > limit) {
            errno = EFBIG;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> realPath(const std::string& path)
{
    // Given no buffer, realpath allocates its result with malloc, hence the copy and the free
    // below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

FileDescriptor openFile(const std::string& path, int flags, mode_t mode)
{
    return openAt(AT_FDCWD, path, flags, mode);
}

ssize_t readSome(int fd, void* buffer, std::size_t count)
{
    return retryOnInterrupt([&] { return ::read(fd, buffer, count); });
}

std::optional<struct stat> status(const std::string& path, bool followLinks)
{
    struct stat result {};
    int done = followLinks ? ::stat(path.c_str(), &result) : ::lstat(path.c_str(), &result);
    return done == 0 ? std::optional<struct stat>(result) : std::nullopt;
}

std::optional<struct stat> statusAt(int folder, const char* name, int flags)
{
    struct stat result {};
    if (!statusAt(folder, name, result, flags))
        return std::nullopt;
    return result;
}

bool statusAt(int folder, const char* name, struct stat& status, int flags)
{
    return retryOnInterrupt([&] { return ::fstatat(folder, name, &status, flags); }) == 0;
}

std::optional<struct stat> status(int fd)
{
    struct stat result {};
    return ::fstat(fd, &result) == 0 ? std::optional<struct stat>(result) : std::nullopt;
}

FileDescriptor openAt(int folder, const std::string& name, int flags, mode_t mode)
{
    return FileDescriptor(openDescriptorAt(folder, name.c_str(), flags, mode));
}

int openDescriptorAt(int folder, const char* name, int flags, mode_t mode)
{
    // The mode matters only when flags ask for a file to be created.
    return retryOnInterrupt([&] { return ::openat(folder, name, flags | O_CLOEXEC, mode); });
}

std::optional<struct statfs> fileSystemStatus(const std::string& path)
{
    struct statfs result {};
    if (retryOnInterrupt([&] { return ::statfs(path.c_str(), &result); }) != 0)
        return std::nullopt;
    return result;
}

bool mayAccess(const std::string& path, int mode)
{
    // access tests the real user and group IDs, so where the effective ones differ an open may be
    // decided otherwise.
    return retryOnInterrupt([&] { return ::access(path.c_str(), mode); }) == 0;
}

}  // namespace geminor::platform
