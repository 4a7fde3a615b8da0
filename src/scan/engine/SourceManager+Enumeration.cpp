// Listing the roots of a scan: local listings and NAS agent listings, their
// progress, and the guard against listings that come back implausibly empty.

#include "scan/engine/ScanStages.h"

#include "foundation/LogManager.h"
#include "scan/database/ScanCache.h"
#include "platform/HeapSettings.h"
#include "platform/PathComponents.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace geminor::SourceManager {

namespace {

// Listing progress reaches the log at most this often, in seconds; a folder
// listed for this long is named in a warning.
constexpr double progressLogInterval = 60;

// Without a network-storage layer no agent can list a share: the root counts
// as unreadable, so its existing records are kept.
HelperDiscovery agentUnavailable(const std::string& rootPath)
{
    return HelperDiscovery{{}, {rootPath}, std::string("NAS helper is not available")};
}

bool stopRequested(const StopTest& shouldStop)
{
    return shouldStop && shouldStop();
}

// One root's listing, whichever way it was made.
struct RootListing {
    std::vector<FileOperations::FileInfo> records;
    // Files the listing counted but left out for their size: they exist,
    // which is all the empty-listing guard asks of them.
    std::int64_t filesBelowMinimum = 0;
    std::vector<std::string> unreadableDirectories;
    std::optional<std::string> helperError;
};

RootListing listRoot(const ScanRoot& root, const std::vector<std::string>& excluded, const DiscoveryRequest& request,
                     const std::shared_ptr<DiscoveryProgressReporter>& reporter)
{
    // Shared with the listing: an agent's client that reports once more after
    // its listing returned still finds the reporter alive.
    auto forward = [reporter](const FileServices::EnumerationProgress& progress) { reporter->report(progress); };
    if (root.remote) {
        auto found = request.discoverThroughHelper
                         ? request.discoverThroughHelper(root.url, *root.remote, excluded, request.minimumFileSize,
                                                         request.nasEnumerationWorkers, forward, request.shouldStop)
                         : agentUnavailable(root.url);
        // A failed listing is never the whole truth about the root: whatever
        // the agent returned, the root counts as unreadable so that reconcile
        // keeps its records.
        if (found.error && std::find(found.unreadableDirectories.begin(), found.unreadableDirectories.end(),
                                     root.url) == found.unreadableDirectories.end())
            found.unreadableDirectories.push_back(root.url);
        return RootListing{std::move(found.records), 0, std::move(found.unreadableDirectories),
                           std::move(found.error)};
    }
    auto found = FileOperations::enumerateDirectory(root.url, excluded, root.privileged, request.enumerationWorkers,
                                                    forward, request.shouldStop, request.minimumFileSize);
    return RootListing{std::move(found.files), found.filesBelowMinimum, std::move(found.stillUnreadable),
                       std::nullopt};
}

// Step of the guard that needs the cache and the folder itself: true when the
// root's empty listing is rejected (and then reported). Folders the listing
// was told not to enter (`excluded`: nested source folders, the scan's
// excluded directories) are no evidence against it: neither the records under
// them nor their entries in the root count.
bool rejectEmptyListing(const ScanRoot& root, const RootListing& listing, const std::vector<std::string>& excluded,
                        ScanCache& cache)
{
    const bool hasFile = listing.filesBelowMinimum > 0 ||
                         std::any_of(listing.records.begin(), listing.records.end(),
                                     [](const FileOperations::FileInfo& record) {
                                         return record.kind == platform::FileKind::file;
                                     });
    if (hasFile)
        return false;
    const auto cached = cache.pathsUnder(root.url);
    const auto recorded = static_cast<std::size_t>(std::count_if(
        cached.begin(), cached.end(), [&](const ScanCache::AssetPath& entry) { return !isUnder(entry.path, excluded); }));
    auto entries = FileOperations::listDirectory(root.url, root.privileged);
    if (entries) {
        std::string folder = root.url;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        const std::string prefix = folder == "/" ? folder : folder + "/";
        // Nor is the file system's own lost+found, which a volume's top
        // folder holds however empty the user left it.
        std::erase_if(*entries, [&](const std::string& name) {
            const std::string child = prefix + name;
            return FileServices::isVolumeLostAndFound(child) ||
                   std::any_of(excluded.begin(), excluded.end(), [&](const std::string& path) {
                       return path == child || path == child + "/";
                   });
        });
    }
    const auto detail = emptyListingFailure(recorded, entries);
    if (!detail)
        return false;

    const auto name = root.name();
    LogManager::error("Scan of '" + name + "' found no files, but " + std::to_string(recorded) +
                      " are recorded under it and the folder " + *detail +
                      " — treating the listing as failed and keeping them");
    LogManager::shared().logActivity(
        UIActivityType::accessDenied, root.url,
        {{"directory", name},
         {"error", "The scan found no files here although " + std::to_string(recorded) +
                       " were recorded and the folder isn't empty. Their results are kept."}});
    return true;
}

DiscoveredFile discoveredFile(FileOperations::FileInfo&& record, const ScanRoot& root)
{
    std::optional<RemoteHashTarget> remote;
    if (root.remote && record.remotePath)
        remote = RemoteHashTarget{*root.remote, std::move(*record.remotePath), stampOf(record), std::nullopt};
    return DiscoveredFile{std::move(record), root.privileged, std::move(remote)};
}

}  // namespace

std::optional<std::string> emptyListingFailure(std::size_t recordedPaths,
                                               const std::optional<std::vector<std::string>>& entries)
{
    if (recordedPaths == 0)
        return std::nullopt;
    if (!entries)
        return std::string("can't be listed");
    const auto visible = std::count_if(entries->begin(), entries->end(),
                                       [](const std::string& name) { return !name.starts_with('.'); });
    if (visible == 0)
        return std::nullopt;
    return std::to_string(visible) + " visible entries";
}

// --- Progress ----------------------------------------------------------------

DiscoveryProgressReporter::DiscoveryProgressReporter(std::string rootName, std::int64_t earlierRecords,
                                                     ProgressCallback progress, platform::Date startedAt,
                                                     std::function<double()> clock)
    : rootName_(std::move(rootName)),
      earlierRecords_(earlierRecords),
      progress_(std::move(progress)),
      startedAt_(startedAt),
      clock_(std::move(clock)),
      lastLogTime_(clock_())
{
}

void DiscoveryProgressReporter::report(const FileServices::EnumerationProgress& progress)
{
    bool logNow = false;
    {
        std::lock_guard lock(mutex_);
        latest_ = progress;
        const double now = clock_();
        if (now - lastLogTime_ >= progressLogInterval) {
            lastLogTime_ = now;
            logNow = true;
        }
    }
    postProgress(progress_, "Discovering", earlierRecords_ + progress.filesFound, 0, startedAt_);
    if (!logNow)
        return;

    const std::string text = std::to_string(progress.filesFound) + " files, " +
                             std::to_string(progress.directoriesListed) + " folders listed, " +
                             std::to_string(progress.directoriesQueued) + " queued";
    if (progress.oldestInFlightPath && progress.oldestInFlightSeconds >= progressLogInterval) {
        LogManager::warning("Discovering '" + rootName_ + "': " + text + " — waiting " +
                            std::to_string(static_cast<std::int64_t>(progress.oldestInFlightSeconds)) + "s on " +
                            *progress.oldestInFlightPath);
    } else {
        LogManager::info("Discovering '" + rootName_ + "': " + text);
    }
}

std::optional<FileServices::EnumerationProgress> DiscoveryProgressReporter::latest() const
{
    std::lock_guard lock(mutex_);
    return latest_;
}

// --- The listing step ----------------------------------------------------------

Discovery discoverRoots(const DiscoveryRequest& request, ScanCache& cache)
{
    Discovery discovery;
    std::int64_t earlierRecords = 0;
    auto elapsed = [&] { return secondsText(platform::monotonicSeconds() - request.startTime); };

    for (const auto& root : request.roots) {
        if (stopRequested(request.shouldStop)) {
            LogManager::info("Scan cancelled during discovery phase");
            discovery.stopped = true;
            return discovery;
        }
        std::vector<std::string> excluded = root.excludeSubdirectories;
        excluded.insert(excluded.end(), request.extraExcludedDirectories.begin(),
                        request.extraExcludedDirectories.end());
        const std::string name = root.name();
        auto reporter =
            std::make_shared<DiscoveryProgressReporter>(name, earlierRecords, request.progress, request.startedAt);

        auto listing = listRoot(root, excluded, request, reporter);

        if (listing.helperError) {
            discovery.helperErrors.push_back(name + ": " + *listing.helperError);
            discovery.helperFailedShareRoots.push_back(root.remote->localMountRoot);
            LogManager::error("NAS helper discovery failed for '" + name + "': " + *listing.helperError +
                              " — its existing results are kept");
        }
        discovery.unreadableDirectories.insert(discovery.unreadableDirectories.end(),
                                               listing.unreadableDirectories.begin(),
                                               listing.unreadableDirectories.end());
        earlierRecords += static_cast<std::int64_t>(listing.records.size()) + listing.filesBelowMinimum;

        if (root.guardsAgainstEmptyListing && listing.unreadableDirectories.empty() &&
            !stopRequested(request.shouldStop) && rejectEmptyListing(root, listing, excluded, cache)) {
            discovery.unreadableDirectories.push_back(root.url);
            discovery.emptyListingRoots.push_back(root.url);
        }

        if (stopRequested(request.shouldStop)) {
            auto latest = reporter->latest();
            std::string detail = latest ? std::to_string(latest->filesFound) + " files in " +
                                              std::to_string(latest->directoriesListed) + " folders"
                                        : std::string("no progress reported");
            LogManager::info("Enumeration of '" + name + "' cancelled after " + elapsed() + "s (" + detail +
                             " found before cancel)");
            LogManager::info("Scan cancelled during discovery phase");
            discovery.stopped = true;
            return discovery;
        }

        // The listing is spent after this: its paths move into the scan's files.
        auto isScanned = [&](const FileOperations::FileInfo& record) {
            return record.kind == platform::FileKind::file &&
                   !platform::isBelowMinimumSize(record.kind, record.fileSize, request.minimumFileSize);
        };
        const auto needed = discovery.files.size() + static_cast<std::size_t>(std::count_if(
                                                         listing.records.begin(), listing.records.end(), isScanned));
        if (needed > discovery.files.capacity())
            discovery.files.reserve(std::max(needed, 2 * discovery.files.capacity()));
        for (auto& record : listing.records) {
            if (isScanned(record))
                discovery.files.push_back(discoveredFile(std::move(record), root));
        }
        platform::releaseStorage(listing.records);
        LogManager::info("Enumeration of '" + name + "' completed in " + elapsed() + "s (" +
                         std::to_string(discovery.files.size()) + " files total)");
    }
    return discovery;
}

}  // namespace geminor::SourceManager
