/*
 * Splits paths purely as text and joins the pieces into new names in the same folder. Only
 * folderWritableDirectly asks the file system anything.
 */
#include "cleanup/Replacement.h"

#include "cleanup/Replacement+Internal.h"
#include "platform/Random.h"

#include <fcntl.h>
#include <unistd.h>

namespace geminor {

namespace replacement {

std::string parentOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool folderWritableDirectly(const std::string& duplicate)
{
    // Adding or removing a name needs both write and search permission on the folder. AT_EACCESS
    // tests the effective IDs, the ones a rename would run under.
    return ::faccessat(AT_FDCWD, parentOf(duplicate).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace replacement

namespace {

// The UUID makes every call return another name, so a caller must keep the path it got.
std::string hiddenSibling(const std::string& duplicate, const std::string& suffix)
{
    auto folder = replacement::parentOf(duplicate);
    return (folder == "/" ? "" : folder) + "/." + platform::makeUUIDString() + suffix;
}

}  // namespace

std::string pendingPathFor(const std::string& duplicate)
{
    return hiddenSibling(duplicate, ".geminor-pending");
}

std::string temporaryClonePathFor(const std::string& duplicate)
{
    return hiddenSibling(duplicate, ".geminor-clone");
}

std::string recoveredPathFor(const std::string& duplicate)
{
    auto folder = replacement::parentOf(duplicate);
    return (folder == "/" ? "" : folder) + "/RECOVERED-" + replacement::nameOf(duplicate);
}

}  // namespace geminor
