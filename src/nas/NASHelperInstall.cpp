/*
 * Connects a scan's services to the agent: hashing goes straight to hashThroughAgent, while
 * listing passes through a small adapter that unpacks the scan source and converts the result
 * type.
 */
#include "nas/NASHelperInstall.h"

#include "nas/NASHelperClient.h"
#include "nas/NASHelperHash.h"
#include "nas/NASHelperScan.h"
#include "scan/engine/SourceManager.h"

namespace geminor {

namespace {

SourceManager::HelperDiscovery discoverForScan(const std::string& rootPath, const RemoteScanSource& source,
                                               const std::vector<std::string>& excludedDirectories,
                                               std::uint64_t minimumFileSize, std::int64_t workers,
                                               const FileServices::ProgressCallback& progress,
                                               const SourceManager::StopTest& shouldStop)
{
    // Gives the same shape as a failed listing: no files, the root as the one kept folder, and a
    // message. Without the root there, the empty list would stand alone, with nothing marked as
    // kept.
    if (!source.client)
        return {{}, {rootPath}, std::string("NAS helper is not available")};
    auto discovery = discoverThroughHelper(rootPath, *source.client, source.localMountRoot, excludedDirectories,
                                           minimumFileSize, workers, progress, shouldStop);
    return {std::move(discovery.files), std::move(discovery.keptFolders), std::move(discovery.message)};
}

}  // namespace

void installNASHelper(SourceManager::ScanServices& services)
{
    initialiseNASNetworking();
    services.hashingEngine = HashingEngine(hashThroughAgent);
    services.discoverThroughHelper = discoverForScan;
}

}  // namespace geminor
