#pragma once

#include <string_view>

namespace geminor::platform {

// Writes all of `bytes` to `fd`, retrying EINTR and continuing after short
// writes; false (errno set) when a write fails or writes nothing.
bool writeAll(int fd, std::string_view bytes);

}  // namespace geminor::platform
