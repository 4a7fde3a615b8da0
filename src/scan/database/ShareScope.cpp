/*
 * Tells files on network shares from local ones by path prefix, which decides how strictly two
 * modification times are compared.
 */
#include "scan/database/ShareScope.h"

#include "platform/FileIO.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace geminor {

namespace {

std::string sharePrefix(const std::string& mountPoint)
{
    // The closing slash keeps a share at /mnt/nas from also claiming /mnt/nas2/a.
    return platform::realPath(mountPoint).value_or(mountPoint) + "/";
}

}  // namespace

bool sameRecordedTime(platform::Date listed, platform::Date recorded, bool onShare)
{
    const double listedSeconds = listed.timeIntervalSince1970();
    const double recordedSeconds = recorded.timeIntervalSince1970();
    if (onShare)
        return std::fabs(listedSeconds - recordedSeconds) < 1.0;
    // Only the recorded side is widened: recorded 100.0 matches listed 100.7, but recorded 100.7
    // does not match listed 100.0.
    if (recordedSeconds == std::floor(recordedSeconds))
        return std::floor(listedSeconds) == recordedSeconds;
    return listedSeconds == recordedSeconds;
}

ShareScope::ShareScope(const std::vector<std::string>& mountPoints)
{
    prefixes_.reserve(mountPoints.size());
    for (const auto& mountPoint : mountPoints)
        prefixes_.push_back(sharePrefix(mountPoint));
}

bool ShareScope::contains(const std::string& path) const
{
    // The path is not resolved here, so one that reaches a share through a symlink counts as
    // local.
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const std::string& prefix) { return path.starts_with(prefix); });
}

}  // namespace geminor
