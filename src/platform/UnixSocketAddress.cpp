/*
 * Checks a path's length and copies it into a socket address, without touching the file system.
 */
#include "platform/UnixSocketAddress.h"

#include <cstring>
#include <sys/socket.h>

namespace geminor::platform {

std::optional<sockaddr_un> unixSocketAddress(const std::string& path)
{
    // Zeroed because the copy below brings no terminator: in Linux's 108-byte sun_path, a 107-byte
    // path leaves one zero.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

}  // namespace geminor::platform
