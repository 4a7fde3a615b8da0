#pragma once

#include <string>
#include <string_view>

namespace geminor::platform {

// The last component of a file path, trailing slashes ignored: "/a/b.txt" ->
// "b.txt", "/a/b/" -> "b", "/" -> "/", "" -> "".
std::string lastPathComponent(std::string_view path);

}  // namespace geminor::platform
