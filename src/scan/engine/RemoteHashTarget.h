#pragma once

#include "scan/database/FileStamp.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace geminor {

// The HTTP client of one NAS agent; defined by the network-storage layer.
class NASHelperClient;

// One SMB share whose NAS agent is connected.
struct RemoteScanSource {
    std::shared_ptr<NASHelperClient> client;
    std::string localMountRoot;  // the share's mount point on this machine
};

// How a share's NAS agent reaches one file.
struct RemoteHashTarget {
    RemoteScanSource source;
    std::string relativePath;                  // below the share root
    std::optional<FileStamp> expected;         // the stamp the agent must find
    std::optional<std::uint64_t> expectedSize; // the size it must find when no stamp is known
};

}  // namespace geminor
