/*
 * Turns a set of digests into comparable texts and judges whether the set suffices for a file; in
 * both, a sampled digest counts only together with head, tail and sample count.
 */
#include "scan/database/ContentHashes.h"

namespace geminor {

std::vector<std::string> ContentHashes::keys() const
{
    std::vector<std::string> result;
    if (sha256)
        result.push_back("sha256:" + sha256->hex());
    if (md5)
        result.push_back("md5:" + md5->hex());
    if (samples && head && tail && multisample)
        result.push_back("s" + std::to_string(*samples) + ":" + head->hex() + ":" + tail->hex() + ":" + multisample->hex());
    return result;
}

bool ContentHashes::isComplete(std::uint64_t fileSize, std::uint64_t smallFileLimit, HashKind fullHashKind,
                               std::int64_t sampleCount) const
{
    // With a limit of 1000, a file of 999 bytes needs its whole-file hash, one of 1000 the sampled
    // set.
    if (fileSize < smallFileLimit)
        return fullHashKind == HashKind::sha256 ? sha256.has_value() : md5.has_value();
    return head && tail && multisample && samples && *samples == sampleCount;
}

}  // namespace geminor
