#pragma once

#include <optional>
#include <string>
#include <sys/un.h>

namespace geminor::platform {

// The address of the Unix-domain socket at `path` (a file system path, not
// an abstract name); none when the path is empty or too long for an address.
std::optional<sockaddr_un> unixSocketAddress(const std::string& path);

}  // namespace geminor::platform
