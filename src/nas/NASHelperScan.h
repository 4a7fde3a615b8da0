#pragma once

#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "nas/NASHelperClient.h"
#include "nas/NASPathMapping.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace geminor {

// What a listing through an agent gives: on failure no files, the root as the
// only kept folder, and the message (none when the caller stopped it).
struct NASDiscovery {
    std::vector<FileOperations::FileInfo> files;
    std::vector<std::string> keptFolders;  // folders whose existing results the scan keeps
    std::optional<std::string> message;
};

// Lists `rootPath`, a folder of the share mounted at `macShareRoot`, through
// the share's agent and maps the files onto the mount. Never throws.
NASDiscovery discoverThroughHelper(const std::string& rootPath, const NASHelperClient& client,
                                   const std::string& macShareRoot, const std::vector<std::string>& excludedPaths,
                                   std::uint64_t minimumFileSize, std::int64_t workers,
                                   const FileServices::ProgressCallback& progress,
                                   const std::function<bool()>& isCancelled,
                                   NASMappingFileSystem fileSystem = NASMappingFileSystem::real());

// The agent path of `path` below the share root; none when it lies elsewhere.
std::optional<std::string> shareRelativePath(const std::string& path, const std::string& shareRoot);

}  // namespace geminor
