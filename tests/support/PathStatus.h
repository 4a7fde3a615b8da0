#pragma once

// The status of a path that a test expects to be there.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace geminor::testing {

// The path's own status (a link's, not its target's). A path without one
// fails the test, which names the path and the reason, and gives all zero.
inline struct stat statusOf(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        const int error = errno;
        ADD_FAILURE() << "lstat " << path << ": " << std::strerror(error);
        status = {};
    }
    return status;
}

}  // namespace geminor::testing
