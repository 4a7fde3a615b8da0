#pragma once

// Helpers shared by the SourceManager files; not part of its interface.

#include <string>

namespace geminor::SourceManager {

// The last component of a path, trailing slashes ignored ("/" stays "/").
std::string lastPathComponent(const std::string& path);

}  // namespace geminor::SourceManager
