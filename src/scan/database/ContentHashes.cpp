#include "scan/database/ContentHashes.h"

namespace geminor {

std::vector<std::string> ContentHashes::keys() const
{
    std::vector<std::string> result;
    if (sha256)
        result.push_back("sha256:" + *sha256);
    if (md5)
        result.push_back("md5:" + *md5);
    if (samples && head && tail && multisample)
        result.push_back("s" + std::to_string(*samples) + ":" + *head + ":" + *tail + ":" + *multisample);
    return result;
}

bool ContentHashes::isComplete(std::uint64_t fileSize, std::uint64_t smallFileLimit, HashKind fullHashKind,
                               std::int64_t sampleCount) const
{
    if (fileSize < smallFileLimit)
        return fullHashKind == HashKind::sha256 ? sha256.has_value() : md5.has_value();
    return head && tail && multisample && samples && *samples == sampleCount;
}

}  // namespace geminor
