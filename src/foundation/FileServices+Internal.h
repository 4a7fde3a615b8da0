#pragma once

// Pieces shared by the FileServices sources; not part of its interface.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace geminor::fileservices {

// The text after the last "." of a path component; empty when there is none
// or when the only "." begins the name (".profile" has no extension).
inline std::string_view pathExtension(std::string_view component)
{
    std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return component.substr(dot + 1);
}

// Whether `extension`, lower-cased (ASCII), is a package / library-package
// extension. No allocation.
bool isPackageExtension(std::string_view extension);
bool isLibraryPackageExtension(std::string_view extension);

// Reads up to `count` bytes at `offset`, looping over short reads (network and
// FUSE file systems return them) and retrying EINTR, until `count` bytes or
// the end of the file. Returns the number read (0 at the end), or -1 on error.
inline ssize_t readFully(int fd, void* buffer, std::size_t count, std::uint64_t offset)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace geminor::fileservices
