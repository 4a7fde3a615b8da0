#pragma once

#include "cleanup/CleanupServices.h"

#include <string>

namespace geminor {

// Whether both paths (links followed) lie on one file system, by the device
// of FileOperations::stat, through the helper when the preferences allow it.
// A path that cannot be examined counts as another volume, so a file nobody
// can stat is never linked or cloned; that case and a real difference log
// one WARNING. Blocks up to the helper's time-out per path.
bool isSameVolume(const std::string& first, const std::string& second, const CleanupPreferences& preferences);

}  // namespace geminor
