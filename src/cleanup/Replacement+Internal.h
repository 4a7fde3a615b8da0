#pragma once

#include <string>

namespace geminor::replacement {

std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);

// Whether the process itself can add and remove names in the duplicate's
// folder. When only the helper can, a replacement keeps to renames, which
// the helper performs; the exchange has no helper form.
bool folderWritableDirectly(const std::string& duplicate);

}  // namespace geminor::replacement
