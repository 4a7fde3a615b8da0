// One whole scan, from the listing of its roots to the summary in the log.

#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"
#include "platform/Date.h"
#include "platform/Digest.h"
#include "platform/HeapSettings.h"
#include "platform/PathComponents.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"

#include <algorithm>

namespace geminor::SourceManager {

namespace {

bool asked(const StopTest& test)
{
    return test && test();
}

bool sameStamp(const std::optional<ScanCache::Stamp>& recorded, std::uint64_t fileSize, platform::Date date,
               bool onShare)
{
    return recorded && recorded->fileSize == fileSize &&
           sameRecordedTime(date, recorded->modificationDate, onShare);
}

bool startsWithAny(const std::string& path, const std::vector<std::string>& prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return path.starts_with(prefix); });
}

// The paths of the files to hash, kept as their places in that list: a
// look-up by path that holds no second copy of each path.
class PathsOfFiles {
public:
    explicit PathsOfFiles(const std::vector<DiscoveredFile>& files) : set_(0, Hash{&files}, Equal{&files}) {}
    PathsOfFiles(const PathsOfFiles&) = delete;
    PathsOfFiles& operator=(const PathsOfFiles&) = delete;

    // Adds the file at `index` unless a file of its path is in already.
    void insert(std::size_t index) { set_.insert(index); }
    bool contains(std::string_view path) const { return set_.contains(path); }
    void release() { Set(0, set_.hash_function(), set_.key_eq()).swap(set_); }

private:
    struct Hash {
        using is_transparent = void;
        const std::vector<DiscoveredFile>* files = nullptr;
        std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
        std::size_t operator()(std::size_t index) const { return (*this)((*files)[index].path); }
    };
    struct Equal {
        using is_transparent = void;
        const std::vector<DiscoveredFile>* files = nullptr;
        std::string_view text(std::string_view path) const { return path; }
        std::string_view text(std::size_t index) const { return (*files)[index].path; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const
        {
            return text(a) == text(b);
        }
    };
    using Set = std::unordered_set<std::size_t, Hash, Equal>;
    Set set_;
};

// Drops assets left without paths from the cache and the database.
std::int64_t removeOrphans(ProcessedFilesDatabase& database, ScanCache& cache)
{
    cache.removeEmptyAssets();
    return database.removeOrphanedAssets();
}

// The state of one run of the driver.
class ScanRun {
public:
    ScanRun(const ScanRequest& request, ScanServices& services)
        : request_(request),
          roots_(request.roots),
          settings_(request.settings.hashing),
          services_(services),
          database_(services.database),
          cache_(services.cache),
          shouldStop_(request.shouldStop),
          isSuperseded_(request.isSuperseded),
          progress_(request.progress)
    {
        for (const auto& root : roots_) {
            rootNames_.push_back(root.name());
            hasNASRoot_ = hasNASRoot_ || root.remote.has_value();
        }
    }

    ScanResults run()
    {
        startedAt_ = platform::Date::now();
        // Nothing a scan found could be kept in a file that can't be written.
        auto refusal = database_.schemaError();
        if (!refusal)
            refusal = database_.writeError();
        if (refusal) {
            LogManager::error("Scan refused: " + *refusal);
            ScanResults refused;
            refused.lastScanTime = platform::Date::now();
            refused.databaseError = *refusal;
            return refused;
        }

        platform::Digest::prepare();
        database_.beginLargeCache();
        auto results = scan();
        database_.endLargeCache();
        return results;
    }

private:
    ScanResults scan()
    {
        startTime_ = platform::monotonicSeconds();
        postProgress(progress_, "Discovering", 0, 0, startedAt_);

        if (!discover())
            return discoveryExit();
        if (!filter())
            return discoveryExit();
        reconcileStaleRecords(kept_, roots_, unreadableDirectories_, database_, cache_);
        if (!matchCache())
            return sizeGroupingExit();
        pullUnlistedRecords();
        releaseMatchedFiles();
        readWorkerCounts();
        if (!filesToHash_.empty()) {
            hash();
            // The stages' lists and read buffers are gone; the evaluation
            // fills the cache and the database's page cache in their place.
            platform::releaseFreeHeapPages();
            evaluate();
        } else if (recorderRemovedPath_) {
            // A unique-size file replaced its stale record: the asset that
            // record belonged to may be left without paths.
            removeOrphans(database_, cache_);
        }
        return finish();
    }

    // --- Listing and filters ------------------------------------------------------

    bool discover()
    {
        DiscoveryRequest request;
        request.roots = roots_;
        request.extraExcludedDirectories = request_.extraExcludedDirectories;
        request.minimumFileSize = request_.minimumFileSize;
        request.enumerationWorkers = request_.settings.enumerationWorkers;
        request.nasEnumerationWorkers = request_.settings.nasEnumerationWorkers;
        request.discoverThroughHelper = services_.discoverThroughHelper;
        request.shouldStop = shouldStop_;
        request.progress = progress_;
        request.startTime = startTime_;
        request.startedAt = startedAt_;
        auto discovery = discoverRoots(request, cache_);
        if (discovery.stopped)
            return false;

        discovered_ = std::move(discovery.files);
        totalFiles_ = static_cast<std::int64_t>(discovered_.size());
        unreadableDirectories_ = std::move(discovery.unreadableDirectories);
        emptyListingRoots_ = std::move(discovery.emptyListingRoots);
        helperErrors_ = std::move(discovery.helperErrors);
        helperFailedShareRoots_ = std::move(discovery.helperFailedShareRoots);
        enumerationDuration_ = platform::monotonicSeconds() - startTime_;
        LogManager::info("All enumerations completed in " + secondsText(enumerationDuration_) + "s (" +
                         std::to_string(totalFiles_) + " files across " + std::to_string(roots_.size()) +
                         " roots: " + joinedText(rootNames_, ", ") + ")");
        return true;
    }

    bool filter()
    {
        kept_ = filterDiscoveredFiles(std::move(discovered_), request_.includePatterns, request_.excludePatterns);
        // Only the count of the listed files is needed from here on.
        platform::releaseStorage(discovered_);
        matchedCount_ = static_cast<std::int64_t>(kept_.size());
        for (const auto& file : kept_)
            matchedBytes_ += file.fileSize;
        const auto keptCount = matchedCount_;
        postProgress(progress_, "Discovered", keptCount, keptCount, startedAt_);
        if (asked(shouldStop_)) {
            LogManager::info("Scan cancelled during discovery phase");
            return false;
        }
        return true;
    }

    // --- Cache match ----------------------------------------------------------------

    bool matchCache()
    {
        shares_ = ShareScope(shareMountPoints());
        // The files' places, by size and within a size in listing order: a
        // few bytes a file, where groups of their own would cost about a
        // hundred bytes for every file whose size is its own.
        if (kept_.size() <= UINT32_MAX)
            return matchCacheBySize<std::uint32_t>();
        return matchCacheBySize<std::size_t>();
    }

    template <class Index>
    bool matchCacheBySize()
    {
        std::vector<Index> order(kept_.size());
        for (std::size_t i = 0; i < kept_.size(); ++i)
            order[i] = static_cast<Index>(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](Index a, Index b) { return kept_[a].fileSize < kept_[b].fileSize; });
        database_.beginBatch();
        const auto keptCount = static_cast<std::int64_t>(kept_.size());
        std::int64_t examined = 0;
        auto cancelled = [&] {
            if (!asked(shouldStop_))
                return false;
            LogManager::info("Scan cancelled during size-grouping phase");
            commitCacheMatch();
            if (recorderRemovedPath_)
                removeOrphans(database_, cache_);
            return true;
        };
        auto sizeAt = [&](std::size_t at) { return kept_[order[at]].fileSize; };
        auto alone = [&](std::size_t at) {
            return (at == 0 || sizeAt(at - 1) != sizeAt(at)) &&
                   (at + 1 == order.size() || sizeAt(at + 1) != sizeAt(at));
        };
        // The files alone in their size first, in listing order: each one's
        // record goes into the cache as its listed file is given up, so the
        // cache grows into the room the listing leaves rather than beside it.
        std::vector<bool> recorded(kept_.size());
        std::vector<bool> toHash(kept_.size());
        for (std::size_t at = 0; at < order.size(); ++at) {
            if (alone(at))
                recorded[order[at]] = true;
        }
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            if (!recorded[i])
                continue;
            if (cancelled())
                return false;
            if (cache_.sizeHasOtherPath(kept_[i].fileSize, kept_[i].path)) {
                recorded[i] = false;  // judged with the cache's paths of its size below
                continue;
            }
            recordUniqueSize(kept_[i]);
            giveUp(kept_[i]);
            if (++examined % progressStep == 0 && scanningPacer_.due())
                postProgress(progress_, "Scanning", examined, keptCount);
        }
        // One list for every group, naming the listed paths rather than
        // copying them.
        std::vector<ScanCache::ListedPath> dated;
        for (std::size_t first = 0, end = 0; first < order.size(); first = end) {
            end = first + 1;
            while (end < order.size() && sizeAt(end) == sizeAt(first))
                ++end;
            if (recorded[order[first]])
                continue;
            if (cancelled())
                return false;
            const auto size = sizeAt(first);
            examined += static_cast<std::int64_t>(end - first);
            dated.resize(end - first);
            for (std::size_t k = 0; k < dated.size(); ++k) {
                const auto& file = kept_[order[first + k]];
                dated[k].path = file.path;
                dated[k].modificationDate = file.modificationDate;
                dated[k].onShare = onShare(file);
            }
            const bool needsHashing = cache_.groupNeedsHashing(dated, size, settings_.smallFileLimit,
                                                               settings_.fullHashKind, settings_.sampleCount);
            // Each file goes to the hashing stages whole, or is given up:
            // the listing is done with it.
            for (std::size_t k = first; k < end; ++k) {
                if (needsHashing && decideFromCache(kept_[order[k]]))
                    toHash[order[k]] = true;
                else
                    giveUp(kept_[order[k]]);
            }
        }
        commitCacheMatch();
        keepFilesToHash(toHash);
        return true;
    }

    // Frees what a listed file holds once the scan is done with it, and once
    // so freed blocks add up to a few megabytes hands their pages back to the
    // system: the records taken into the cache meanwhile need not fit where
    // these lay.
    void giveUp(DiscoveredFile& file)
    {
        givenUpBytes_ += sizeof(DiscoveredFile) + platform::heapBytes(file.path);
        if (file.remote)
            givenUpBytes_ += sizeof(RemoteHashTarget) + platform::heapBytes(file.remote->relativePath);
        // Moved out rather than assigned over: a string assigned a short one
        // keeps its long one's block.
        DiscoveredFile spent = std::move(file);
        if (givenUpBytes_ >= givenUpBytesPerRelease) {
            givenUpBytes_ = 0;
            platform::releaseFreeHeapPages();
        }
    }

    // The mount points of the NAS helper shares: those of the NAS roots, then
    // the helper share roots.
    std::vector<std::string> shareMountPoints() const
    {
        std::vector<std::string> mountPoints;
        for (const auto& root : roots_)
            if (root.remote)
                mountPoints.push_back(root.remote->localMountRoot);
        mountPoints.insert(mountPoints.end(), request_.helperShareRoots.begin(), request_.helperShareRoots.end());
        return mountPoints;
    }

    // Whether a listed file lies on a network share: listed through its NAS
    // agent, or below a NAS helper share's mount point.
    bool onShare(const DiscoveredFile& file) const { return file.remote || shares_.contains(file.path); }

    void recordUniqueSize(const DiscoveredFile& file)
    {
        bool removedStale = false;
        auto outcome = recordUniqueSizeFile(LoneFile{file, onShare(file)},
                                            database_, cache_, &removedStale);
        ++skippedUniqueSize_;
        if (outcome == LoneFileRecord::insertedNewAsset)
            ++newAssets_;
        recorderRemovedPath_ = recorderRemovedPath_ || removedStale;
    }

    // One file of a size group that needs hashing: whether to read it, or
    // the cache decides it.
    bool decideFromCache(const DiscoveredFile& file)
    {
        auto assetID = cache_.assetIDForPath(file.path);
        if (!assetID ||
            !sameStamp(cache_.stampForPath(file.path), file.fileSize, file.modificationDate, onShare(file)))
            return true;
        auto hashes = cache_.hashesForAsset(*assetID);
        if (hashes && hashes->isComplete(file.fileSize, settings_.smallFileLimit, settings_.fullHashKind,
                                         settings_.sampleCount))
            return false;
        // One path of an asset suffices to complete its hashes.
        if (!queuedAssets_.insert(*assetID).second)
            return false;
        if (assetHasHashesBeyondStages(*assetID, cache_))
            pathsToUpgrade_.insert(file.path);
        return true;
    }

    // The files to hash are the listed files kept, moved to the front of
    // the listing's own array: a second array beside it would cost the
    // scan a record's room for each of them.
    void keepFilesToHash(const std::vector<bool>& toHash)
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            if (!toHash[i])
                continue;
            if (kept != i)
                kept_[kept] = std::move(kept_[i]);
            ++kept;
        }
        kept_.resize(kept);
        filesToHash_ = std::move(kept_);
        for (std::size_t i = 0; i < filesToHash_.size(); ++i)
            pathsToHash_.insert(i);
    }

    void addToHash(DiscoveredFile&& file)
    {
        filesToHash_.push_back(std::move(file));
        pathsToHash_.insert(filesToHash_.size() - 1);
    }

    void commitCacheMatch()
    {
        if (database_.endBatch())
            return;
        reloadCacheAfterFailedCommit(database_, cache_);
        databaseError_ = failedCommitText(database_, LostWrites::someRecords);
    }

    // --- Records of the sizes to hash that no root listed ---------------------

    void pullUnlistedRecords()
    {
        if (filesToHash_.empty())
            return;
        std::vector<std::string> rootPrefixes;
        for (const auto& root : roots_)
            rootPrefixes.push_back(root.url.ends_with('/') ? root.url : root.url + "/");
        const bool usePrivilegedHelper = request_.settings.usePrivilegedHelper;

        std::vector<std::uint64_t> sizes;
        for (const auto& file : filesToHash_)
            sizes.push_back(file.fileSize);
        std::sort(sizes.begin(), sizes.end());
        sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

        std::int64_t pulledLocal = 0;
        std::int64_t pulledNAS = 0;
        std::int64_t nasLeft = 0;
        std::int64_t localLeft = 0;
        auto isListed = [this](std::string_view path) { return pathsToHash_.contains(path); };
        for (auto size : sizes) {
            auto entries = cache_.unhashedEntries(size, isListed, settings_.smallFileLimit,
                                                  settings_.fullHashKind, settings_.sampleCount);
            for (const auto& entry : entries) {
                if (pathsToHash_.contains(entry.path))
                    continue;
                auto assetID = cache_.assetIDForPath(entry.path);
                if (!assetID || !queuedAssets_.insert(*assetID).second)
                    continue;

                DiscoveredFile file;
                file.path = entry.path;
                file.fileSize = size;
                file.modificationDate = entry.modificationDate;
                if (shares_.contains(entry.path)) {
                    std::optional<RemoteHashTarget> target;
                    if (!startsWithAny(entry.path, rootPrefixes))
                        target = HashingEngine::remoteTarget(entry.path, std::nullopt, size, request_.remoteRoots);
                    if (!target) {
                        ++nasLeft;
                        continue;
                    }
                    file.remote = std::move(target);
                    pulledNASRecords_.insert(entry.path);
                    ++pulledNAS;
                } else {
                    auto status = FileOperations::stat(entry.path, usePrivilegedHelper);
                    if (!status || status->fileSize != size ||
                        !sameRecordedTime(status->modificationDate, entry.modificationDate, /*onShare=*/false)) {
                        ++localLeft;
                        continue;
                    }
                    file.privileged = usePrivilegedHelper;
                    ++pulledLocal;
                }
                if (assetHasHashesBeyondStages(*assetID, cache_))
                    pathsToUpgrade_.insert(entry.path);
                addToHash(std::move(file));
            }
        }
        if (pulledLocal > 0)
            LogManager::info("Pulled " + std::to_string(pulledLocal) + " unhashed cache entries into hashing pipeline");
        if (pulledNAS > 0)
            LogManager::info("Hashing " + std::to_string(pulledNAS) +
                             " unhashed record(s) elsewhere on NAS helper shares through their helpers");
        if (nasLeft > 0)
            LogManager::info("Left " + std::to_string(nasLeft) +
                             " unhashed record(s) on NAS helper shares that this scan didn't list");
        if (localLeft > 0)
            LogManager::info("Left " + std::to_string(localLeft) +
                             " record(s) this scan didn't list that changed or are gone since they were recorded");
    }

    // The matched files and the look-ups of the cache match are spent once
    // the files to hash are known; only their counts are reported.
    void releaseMatchedFiles()
    {
        filesToHashCount_ = static_cast<std::int64_t>(filesToHash_.size());
        platform::releaseStorage(kept_);
        pathsToHash_.release();
        platform::releaseStorage(queuedAssets_);
        platform::releaseFreeHeapPages();
    }

    void readWorkerCounts()
    {
        hashWorkers_ = request_.settings.hashWorkers;
        nasHashWorkers_ = request_.settings.nasHashWorkers;
        enumerationWorkers_ = request_.settings.enumerationWorkers;
        workersText_ = std::to_string(hashWorkers_) + " parallel workers";
        if (hasNASRoot_ && nasHashWorkers_ != hashWorkers_)
            workersText_ += " (" + std::to_string(nasHashWorkers_) + " on NAS helpers)";
    }

    // --- Hashing and evaluation -------------------------------------------------

    void hash()
    {
        const double began = platform::monotonicSeconds();
        HashingRequest request;
        request.files = std::move(filesToHash_);
        request.settings = settings_;
        request.hashWorkers = hashWorkers_;
        request.nasHashWorkers = nasHashWorkers_;
        request.workersText = workersText_;
        request.pathsToUpgrade = std::move(pathsToUpgrade_);
        request.pulledNASRecords = std::move(pulledNASRecords_);
        request.shares = shares_;
        request.shouldStop = shouldStop_;
        request.progress = progress_;
        hashing_ = runHashingStages(std::move(request), services_);
        hashDuration_ = platform::monotonicSeconds() - began;

        newAssets_ += hashing_.newAssets;
        helperErrors_.insert(helperErrors_.end(), hashing_.helperErrors.begin(), hashing_.helperErrors.end());
        helperFailedShareRoots_.insert(helperFailedShareRoots_.end(), hashing_.helperFailedShareRoots.begin(),
                                       hashing_.helperFailedShareRoots.end());
        if (hashing_.databaseError)
            databaseError_ = hashing_.databaseError;

        LogManager::debug("Hashing completed in " + secondsText(hashDuration_) + "s (" +
                          std::to_string(hashing_.fullHashed) + " full-hashed, " +
                          std::to_string(hashing_.multisampled) + " multisampled, " +
                          std::to_string(hashing_.skippedByHead) + " skipped by head, " +
                          std::to_string(hashing_.skippedByTail) + " skipped by tail, " +
                          std::to_string(hashing_.errors) + " errors)");
        if (hashing_.nasRecordsChanged > 0)
            LogManager::info("Left " + std::to_string(hashing_.nasRecordsChanged) +
                             " record(s) on NAS helper shares that changed since they were recorded");
    }

    void evaluate()
    {
        const double began = platform::monotonicSeconds();
        database_.beginBatch();
        const auto total = static_cast<std::int64_t>(hashing_.hashed.size());
        auto blocks = inEvaluationOrder();
        std::int64_t flagged = 0;
        for (auto& block : blocks) {
            if (!evaluateBlock(block, total, flagged))
                break;
            // SQLite's page cache grows through the evaluation: the room of
            // the files evaluated so far goes back rather than staying
            // resident beside it to the end. SQLite allocates on the
            // database's thread, mostly from the other heap, so the room is
            // handed back to the system for it.
            platform::releaseStorage(block);
            platform::releaseFreeHeapPages();
        }
        platform::releaseStorage(blocks);
        // Before the commit, where SQLite's page cache rises most: the
        // results' pages would stay resident as free room under it.
        platform::releaseFreeHeapPages();
        const auto removed = removeOrphans(database_, cache_);
        LogManager::debug("Batch orphan cleanup: " + std::to_string(removed) + " removed (" + std::to_string(flagged) +
                          " flagged during eval)");
        if (!database_.endBatch()) {
            reloadCacheAfterFailedCommit(database_, cache_);
            databaseError_ = failedCommitText(database_, LostWrites::scanResults);
        }
        dbEvalDuration_ = platform::monotonicSeconds() - began;
        LogManager::info("DB evaluation completed in " + secondsText(dbEvalDuration_) + "s (" +
                         std::to_string(filesEvaluated_) + " of " + std::to_string(total) + " hashed files evaluated)");
    }

    // The hashed files moved out of one array into small blocks, in the
    // order they are evaluated (unchanged, changed, new), so that each block
    // can go once it is evaluated.
    std::vector<std::vector<HashedFile>> inEvaluationOrder()
    {
        constexpr std::size_t filesPerBlock = 256;
        std::vector<std::vector<HashedFile>> blocks;
        std::size_t moved = 0;
        const auto runs = partitionByCacheState(hashing_.hashed, cache_, shares_);
        // The files not cached yet are the paths, and at most the assets,
        // that the evaluation adds.
        cache_.reserve(runs[2].size());
        for (const auto& run : runs) {
            for (auto at : run) {
                if (blocks.empty() || blocks.back().size() == filesPerBlock)
                    blocks.emplace_back().reserve(std::min(filesPerBlock, hashing_.hashed.size() - moved));
                blocks.back().push_back(std::move(hashing_.hashed[at]));
                ++moved;
            }
        }
        platform::releaseStorage(hashing_.hashed);
        return blocks;
    }

    // False when a newer scan superseded this one.
    bool evaluateBlock(const std::vector<HashedFile>& block, std::int64_t total, std::int64_t& flagged)
    {
        for (const auto& file : block) {
            if (asked(isSuperseded_))
                return false;
            auto outcome = evaluateHashedFiles(file.path, file.fileSize, file.modificationDate, database_, cache_,
                                               file.hashes, settings_.smallFileLimit, settings_.fullHashKind,
                                               settings_.sampleCount, shares_.contains(file.path));
            if (outcome.kind == EvaluationOutcome::Kind::newAsset)
                ++newAssets_;
            else if (outcome.kind == EvaluationOutcome::Kind::duplicate)
                ++duplicatesFound_;
            if (outcome.previousAsset)
                ++flagged;
            storeVerifyHash(file);
            ++filesEvaluated_;
            if (filesEvaluated_ == total || (filesEvaluated_ % progressStep == 0 && evaluatingPacer_.due()))
                postProgress(progress_, "Evaluating", filesEvaluated_, total);
        }
        return true;
    }

    void storeVerifyHash(const HashedFile& file)
    {
        if (!file.verifyStamp)
            return;
        std::optional<std::pair<HashKind, platform::DigestValue>> verify;
        if (file.hashes.sha256)
            verify.emplace(HashKind::sha256, *file.hashes.sha256);
        else if (file.hashes.md5)
            verify.emplace(HashKind::md5, *file.hashes.md5);
        if (!verify)
            return;
        database_.queueWrite(
            [&database = database_, verify = *verify, stamp = *file.verifyStamp, path = file.path] {
                database.storeVerifyHash(verify.first, verify.second, stamp, path);
            });
    }

    // --- Ends ---------------------------------------------------------------------

    ScanResults discoveryExit()
    {
        ScanResults results;
        results.lastScanTime = platform::Date::now();
        results.stoppedEarly = true;
        return results;
    }

    // The fields a scan stopped in its size grouping reports as well.
    ScanResults countedSoFar()
    {
        ScanResults results;
        results.totalFiles = totalFiles_;
        results.matchedFiles = matchedCount_;
        results.newAssets = newAssets_;
        results.skippedUniqueSize = skippedUniqueSize_;
        results.helperErrors = helperErrors_;
        results.helperFailedShareRoots = helperFailedShareRoots_;
        results.emptyListingRoots = emptyListingRoots_;
        results.databaseError = databaseError_;
        return results;
    }

    ScanResults sizeGroupingExit()
    {
        auto results = countedSoFar();
        results.stoppedEarly = true;
        results.lastScanTime = platform::Date::now();
        return results;
    }

    ScanResults finish()
    {
        auto results = countedSoFar();
        results.duplicatesFound = duplicatesFound_;
        results.enumerationDuration = enumerationDuration_;
        results.hashDuration = hashDuration_;
        results.dbEvalDuration = dbEvalDuration_;
        results.filesToHash = filesToHashCount_;
        results.totalDataBytes = matchedBytes_;
        results.enumerationWorkers = enumerationWorkers_;
        results.hashWorkers = hashWorkers_;
        results.filesEvaluated = filesEvaluated_;
        results.stoppedEarly = asked(shouldStop_);
        results.lastScanTime = platform::Date::now();
        results.totalDuration = results.lastScanTime.timeIntervalSince(startedAt_);

        ScanSummaryFigures figures;
        figures.rootNames = rootNames_;
        figures.smallFiles = hashing_.smallFiles;
        figures.skippedByHead = hashing_.skippedByHead;
        figures.skippedByTail = hashing_.skippedByTail;
        figures.sampleCount = settings_.sampleCount;
        figures.hasNASRoot = hasNASRoot_;
        figures.nasEnumerationWorkers = request_.settings.nasEnumerationWorkers;
        figures.nasHashWorkers = nasHashWorkers_;
        for (const auto& line : scanSummaryLines(results, figures))
            LogManager::info(line);
        return results;
    }

    // Inputs.
    const ScanRequest& request_;
    const std::vector<ScanRoot>& roots_;
    const ScanSettings& settings_;
    ScanServices& services_;
    ProcessedFilesDatabase& database_;
    ScanCache& cache_;
    const StopTest& shouldStop_;
    const StopTest& isSuperseded_;
    const ProgressCallback& progress_;

    std::vector<std::string> rootNames_;
    bool hasNASRoot_ = false;
    ProgressPacer scanningPacer_;
    ProgressPacer evaluatingPacer_;
    platform::Date startedAt_;
    double startTime_ = 0;

    // Listing.
    std::vector<DiscoveredFile> discovered_;  // until the filters have run
    std::int64_t totalFiles_ = 0;
    std::vector<DiscoveredFile> kept_;  // until the files to hash are known
    std::int64_t matchedCount_ = 0;
    std::uint64_t matchedBytes_ = 0;
    std::vector<std::string> unreadableDirectories_;
    std::vector<std::string> emptyListingRoots_;
    std::vector<std::string> helperErrors_;
    std::vector<std::string> helperFailedShareRoots_;
    double enumerationDuration_ = 0;

    // Cache match and pull.
    ShareScope shares_;
    std::vector<DiscoveredFile> filesToHash_;  // handed to the hashing stages
    std::int64_t filesToHashCount_ = 0;
    PathsOfFiles pathsToHash_{filesToHash_};
    std::unordered_set<std::string> queuedAssets_;
    std::unordered_set<std::string> pathsToUpgrade_;
    std::unordered_set<std::string> pulledNASRecords_;
    std::int64_t skippedUniqueSize_ = 0;
    static constexpr std::size_t givenUpBytesPerRelease = 4 << 20;
    std::size_t givenUpBytes_ = 0;  // given up since the last release
    bool recorderRemovedPath_ = false;

    // Workers.
    std::int64_t hashWorkers_ = 0;
    std::int64_t nasHashWorkers_ = 16;
    std::int64_t enumerationWorkers_ = 0;
    std::string workersText_;

    // Hashing and evaluation.
    HashingOutcome hashing_;
    double hashDuration_ = 0;
    double dbEvalDuration_ = 0;
    std::int64_t newAssets_ = 0;
    std::int64_t duplicatesFound_ = 0;
    std::int64_t filesEvaluated_ = 0;
    std::optional<std::string> databaseError_;
};

}  // namespace

bool assetHasHashesBeyondStages(const std::string& assetID, ScanCache& cache)
{
    auto hashes = cache.hashesForAsset(assetID);
    return hashes && (hashes->multisample || hashes->samples || hashes->md5 || hashes->sha256);
}

ScanRequest::Settings ScanRequest::Settings::of(const AppSettings::Preferences& preferences)
{
    Settings settings;
    settings.hashing = scanSettings(preferences);
    settings.hashWorkers = preferences.effectiveHashWorkers();
    settings.nasHashWorkers = preferences.effectiveNASHelperHashWorkers();
    settings.enumerationWorkers = preferences.effectiveEnumerationWorkers();
    settings.nasEnumerationWorkers = preferences.effectiveNASHelperEnumerationWorkers();
    settings.usePrivilegedHelper = preferences.usePrivilegedHelper;
    return settings;
}

ScanRequest ScanRequest::fromPreferences(const AppSettings::Preferences& preferences)
{
    ScanRequest request;
    request.excludePatterns = preferences.excludePatterns;
    request.minimumFileSize = preferences.minimumFileSize;
    request.settings = Settings::of(preferences);
    return request;
}

ScanResults runScan(const ScanRequest& request, ScanServices& services)
{
    return ScanRun(request, services).run();
}

}  // namespace geminor::SourceManager
