/*
 * Examines the two paths in turn and compares their device IDs, stopping at the first that cannot
 * be examined.
 */
#include "cleanup/Volumes.h"

#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"

namespace geminor {

bool isSameVolume(const std::string& first, const std::string& second, const CleanupPreferences& preferences)
{
    // Read once, so that both paths are examined the same way even if the preference changes
    // meanwhile.
    const bool privileged = preferences.current().usePrivilegedHelper;
    auto differs = [&] {
        LogManager::warning("isSameVolume: " + first + " and " + second + " are on different volumes (or stat failed)");
        return false;
    };
    auto a = FileOperations::stat(first, privileged);
    if (!a)
        return differs();
    auto b = FileOperations::stat(second, privileged);
    if (!b)
        return differs();
    return a->deviceID == b->deviceID ? true : differs();
}

}  // namespace geminor
