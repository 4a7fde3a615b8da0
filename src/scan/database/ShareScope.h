#pragma once

#include "platform/Date.h"

#include <string>
#include <vector>

namespace geminor {

// Whether a listed modification time is still the one recorded for a file.
// Local volumes give times to their own precision and a scan records them as
// given, so there the two must be exactly equal: a file rewritten at the same
// size within the same second is seen as changed. A time recorded as a whole
// second (as records were once written) stands for that whole second.
// Network shares give coarse times that need not come back to the fraction,
// so there they may differ by less than a second.
bool sameRecordedTime(platform::Date listed, platform::Date recorded, bool onShare);

// The NAS helper shares a scan knows of: the real path of each mount point
// followed by "/" (the mount point as given when it does not resolve). A path
// below one of them lies on a network share. Plain value.
class ShareScope {
public:
    ShareScope() = default;  // no shares: every path is local
    explicit ShareScope(const std::vector<std::string>& mountPoints);

    bool contains(const std::string& path) const;
    // sameRecordedTime for a file at `path`.
    bool sameTime(const std::string& path, platform::Date listed, platform::Date recorded) const
    {
        return sameRecordedTime(listed, recorded, contains(path));
    }

private:
    std::vector<std::string> prefixes_;
};

}  // namespace geminor
