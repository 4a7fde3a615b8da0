#pragma once

#include <string>
#include <string_view>

namespace geminor::platform {

// Text from outside (file names, client messages) made safe for a one-line
// log entry: "\n", "\r" and "\t" become those two-character escapes, other
// control characters, DEL and bytes that are not well-formed UTF-8 become
// "\xHH"; well-formed UTF-8 stays as it is.
std::string escapeControlCharacters(std::string_view text);

}  // namespace geminor::platform
