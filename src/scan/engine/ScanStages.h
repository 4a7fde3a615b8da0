#pragma once

// The scan engine's stages, for the engine's own sources and tests: the
// per-file types a scan hands between its steps and the operations of each
// step, one file per concern:
//   SourceManager.cpp              results, progress, asset identifiers
//   SourceManager+Hashing.cpp      hashing one file and taking in its result
//   SourceManager+Enumeration.cpp  listing the roots of a scan
//   SourceManager+Filters.cpp      exclude patterns and the same-file skip
//   SourceManager+Reconcile.cpp    removing records the listing no longer finds
//   SourceManager+Stages.cpp       grouping and recording between hashing stages
//   SourceManager+Evaluation.cpp   judging hashed files against the database
//   SourceManager+Summary.cpp      the scan's summary lines, durations
//   SourceManager+Pipeline.cpp     the four hashing stages of a scan
//   SourceManager+Scan.cpp         the scan driver
//   SourceManager+Watching.cpp     the child folders a source folder is watched through

#include "scan/engine/SourceManager.h"

#include "scan/database/ContentHashes.h"
#include "scan/database/FileStamp.h"
#include "scan/database/ShareScope.h"
#include "platform/FileRecord.h"
#include "platform/HeapOptional.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace geminor {

class ProcessedFilesDatabase;
class ScanCache;

namespace SourceManager {

// Progress of a stage is posted at most once per this many files (and no more
// often than its pacer allows), and for the last.
inline constexpr std::int64_t progressStep = 50;

// One listed file: its record and how it is read; a hashing candidate
// through `path` and `remote`. An inode of 0: the listing gave none.
struct DiscoveredFile : platform::FileRecord {
    bool privileged = false;                   // the privileged helper may read it
    platform::HeapOptional<RemoteHashTarget> remote{};  // files listed through a NAS agent
};

// A large file between hashing stages, with the head (and after the tail
// stage the tail) hash it has so far; a hashing candidate. Its time is as
// listed, or as recorded for a record pulled from the cache.
struct StagedFile : DiscoveredFile {
    ContentHashes stageHashes{};
};

// A file whose hashing is finished.
struct HashedFile : DiscoveredFile {
    ContentHashes hashes{};                  // small: md5 or sha256; large: multisample, samples, head, tail
    std::optional<FileStamp> verifyStamp{};  // small files: the stamp a verification hash may be stored under
};

// One file for the same-file skip: a NAS file's share mount point as scope
// ("" on this machine), device and inode.
struct Identity {
    std::string scope{};
    std::int32_t deviceID = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const Identity&, const Identity&) = default;
};

struct IdentityHash {
    std::size_t operator()(const Identity& identity) const;
};

// --- Results, progress, identifiers (SourceManager.cpp) ----------------------

// Hands ScanProgressInfo(phase, processed, total, startedAt) to `progress` on
// the main thread, asynchronously; nothing when `progress` is empty. The
// values are taken now, so the closure sees the counts of this moment.
void postProgress(const ProgressCallback& progress, std::string phase, std::int64_t processed,
                  std::int64_t total, std::optional<platform::Date> startedAt = std::nullopt);
// Keeps a phase's progress from flooding the main thread: lets a post
// through at most once per `interval` seconds, from any number of threads.
// A post it holds back is not missed: the next one carries a later count, and
// callers always let the last post of a phase through. A copy starts afresh.
class ProgressPacer {
public:
    static constexpr double defaultInterval = 0.05;

    explicit ProgressPacer(double interval = defaultInterval) : interval_(interval) {}
    ProgressPacer(const ProgressPacer& other) : interval_(other.interval_) {}
    ProgressPacer& operator=(const ProgressPacer& other)
    {
        interval_ = other.interval_;
        last_.store(never);
        return *this;
    }

    // True when no post went through in the last interval; that post is
    // then counted as made now. The first call is always true.
    bool due();

private:
    static constexpr double never = -1e300;
    double interval_;
    std::atomic<double> last_{never};
};

// Calls `progress` (when present) at once with
// ScanProgressInfo(phase, processed, total, none).
void reportProgress(const ProgressCallback& progress, const std::string& phase, std::int64_t processed,
                    std::int64_t total);

// --- Hashing one file (SourceManager+Hashing.cpp) ---------------------------

// The hash of one kind of one file, or none.
// head and tail read the file directly; middle (the sampled hash) falls back
// to the privileged helper inside FileOperations::contentHash; md5 and sha256
// ask the helper (120 s) when the direct hash fails, `privileged` is set and
// the helper is available. Never throws. Any thread.
std::optional<platform::DigestValue> hashWithMethod(HashKind kind, const std::string& path, std::uint64_t fileSize,
                                                    bool privileged, std::int64_t sampleCount);

// The state a hashing stage's result handler updates; owned by the driver for
// one stage. The lock, the errors counter and the result list may be shared
// with another stage (the small and middle stages share all three); every
// counter and list behind a pointer or reference is guarded by `lock`.
template <class Result>
struct StageState {
    std::mutex& lock;
    std::int64_t& errors;
    std::vector<Result>& results;
    // Small stage: full-hashed files; middle stage: multisampled files.
    std::int64_t* hashed = nullptr;
    // Small and head stages: pulled NAS records whose file changed.
    std::int64_t* nasRecordsChanged = nullptr;
    // The paths of the NAS records the driver pulled from the cache.
    const std::unordered_set<std::string>* pulledNASRecords = nullptr;
    std::size_t fileCount = 0;            // the stage's candidates: the progress total
    HashKind kind = HashKind::md5;        // small stage: the full-hash kind
    std::int64_t sampleCount = 0;         // middle stage: the samples of its hash
    ProgressCallback progress{};
    ProgressPacer pacer{};                // between the posts of every 50th file
    std::int64_t processed = 0;           // guarded by `lock`
};

// Whether the result of a pulled NAS record describes another file than the
// one recorded: no stamp came with it, or its time is 1 s or more off the
// candidate's (recorded) modification date. False for any other candidate.
bool changedSinceRecorded(const DiscoveredFile& candidate, const std::optional<FileStamp>& stamp,
                          const std::unordered_set<std::string>* pulledNASRecords);

// The result handlers of the four stages, called by the hashing engine once
// per candidate from its worker threads.
void storeSmallResult(StageState<HashedFile>& state, const DiscoveredFile& candidate,
                      const std::optional<platform::DigestValue>& hash, const std::optional<FileStamp>& stamp);
void storeHeadResult(StageState<StagedFile>& state, const DiscoveredFile& candidate,
                     const std::optional<platform::DigestValue>& hash, const std::optional<FileStamp>& stamp);
void storeTailResult(StageState<StagedFile>& state, const StagedFile& candidate,
                     const std::optional<platform::DigestValue>& hash, const std::optional<FileStamp>& stamp);
void storeMiddleResult(StageState<HashedFile>& state, const StagedFile& candidate,
                       const std::optional<platform::DigestValue>& hash, const std::optional<FileStamp>& stamp);

// --- Listing the roots (SourceManager+Enumeration.cpp) ----------------------

// Runs the installed agent listing.
HelperDiscovery discoverThroughHelper(const std::string& rootPath, const RemoteScanSource& source,
                                      const std::vector<std::string>& excludedDirectories,
                                      std::uint64_t minimumFileSize, std::int64_t workers,
                                      const FileServices::ProgressCallback& progress, const StopTest& shouldStop);

// The inputs of the listing step of a scan.
struct DiscoveryRequest {
    std::vector<ScanRoot> roots{};
    std::vector<std::string> extraExcludedDirectories{};  // appended to each root's excludeSubdirectories
    std::uint64_t minimumFileSize = 0;                     // 0: no minimum
    std::int64_t enumerationWorkers = 2;                   // threads of a listing on this machine
    std::int64_t nasEnumerationWorkers = 4;
    DiscoverThroughHelper discoverThroughHelper{};         // lists the NAS roots; empty: none can be listed
    StopTest shouldStop{};
    ProgressCallback progress{};
    double startTime = 0;              // the scan's start, platform::monotonicSeconds()
    platform::Date startedAt{};        // the scan's start date
};

// What the listing step hands on: the files of every root (roots in order,
// each in listing order) and the problems met.
struct Discovery {
    std::vector<DiscoveredFile> files{};
    std::vector<std::string> unreadableDirectories{};  // with every root whose empty listing was rejected
    std::vector<std::string> emptyListingRoots{};
    std::vector<std::string> helperErrors{};            // "<root name>: <error>"
    std::vector<std::string> helperFailedShareRoots{};
    bool stopped = false;  // shouldStop answered true: the scan ends in discovery
};

// Lists the roots one after another (locally through FileOperations, or
// through a NAS agent when the root has `remote`), posts "Discovering"
// progress, guards roots against implausibly empty listings and logs each
// root's end. A root whose NAS listing failed is always among the unreadable
// directories, whatever the agent returned. A stop before a root or after a listing logs "Scan cancelled
// during discovery phase" and returns with `stopped` set. Runs on the scan's
// thread; blocks until the listings return; never fails.
Discovery discoverRoots(const DiscoveryRequest& request, ScanCache& cache);

// Forwards one root's listing progress: posts "Discovering" with the records
// of the earlier roots plus the files found, and writes a progress line to
// the log at most once a minute by `clock` (a warning when one folder has been
// listed for a minute or more). `report` is called by one listing thread at
// a time; `latest` is read after the listing returned.
class DiscoveryProgressReporter {
public:
    DiscoveryProgressReporter(std::string rootName, std::int64_t earlierRecords, ProgressCallback progress,
                              platform::Date startedAt, std::function<double()> clock = platform::monotonicSeconds);
    void report(const FileServices::EnumerationProgress& progress);
    std::optional<FileServices::EnumerationProgress> latest() const;

private:
    const std::string rootName_;
    const std::int64_t earlierRecords_;
    const ProgressCallback progress_;
    const platform::Date startedAt_;
    const std::function<double()> clock_;
    mutable std::mutex mutex_;
    std::optional<FileServices::EnumerationProgress> latest_;  // guarded by mutex_
    double lastLogTime_;                                       // guarded by mutex_
};

// The empty-listing guard's judgement of a root whose listing held no file:
// the detail for the log ("can't be listed", "<k> visible entries") when the
// listing must count as failed: files are recorded under the root and its
// folder either cannot be listed (`entries` absent) or shows entries whose
// names do not begin with ".". None when the empty listing is believed.
std::optional<std::string> emptyListingFailure(std::size_t recordedPaths,
                                               const std::optional<std::vector<std::string>>& entries);

// --- Filtering (SourceManager+Filters.cpp) ----------------------------------

// The scan's filter step over the listed files: drops the files the patterns
// leave out, then every path of a file the scan already has (NAS files are
// told apart by their share's mount point), keeping the order of the rest;
// logs the skip's lines. Scan thread.
std::vector<DiscoveredFile> filterDiscoveredFiles(std::vector<DiscoveredFile> files,
                                                  const std::vector<std::string>& includePatterns,
                                                  const std::vector<std::string>& excludePatterns);

// --- Reconcile (SourceManager+Reconcile.cpp) ---------------------------------

// Whether `path` lies under one of `folders` (a folder itself is not under it).
bool isUnder(const std::string& path, const std::vector<std::string>& folders);

// Removes from the cache (at once) and the database (queued on its queue) the
// recorded paths under each root that `listed` (the files kept after the
// filters) does not hold, except those under the root's
// `excludeSubdirectories` or under an unreadable directory; then drops the
// assets left without paths. Runs on the scan's thread; never fails.
void reconcileStaleRecords(const std::vector<DiscoveredFile>& listed, const std::vector<ScanRoot>& roots,
                           const std::vector<std::string>& unreadableDirectories, ProcessedFilesDatabase& database,
                           ScanCache& cache);

// =============================================================================
// The scan itself: hashing stages, evaluation, driver, summary, watching
// =============================================================================

// --- Hashing stages (SourceManager+Stages.cpp) -------------------------------

// The results of a head or tail stage grouped by size and stage hashes,
// groups in the order their first file arrived, files in result order.
std::vector<std::vector<StagedFile>> groupByStageKey(std::vector<StagedFile> results);

// Takes the shares whose NAS agent failed in a stage into the scan's
// failed-share set and its helper errors ("<share name> (hashing): <error>")
// and failed share roots, in the order given.
void collectHashFailures(const std::vector<std::pair<std::string, std::string>>& failures,
                         std::set<std::string>& failedShares, std::vector<std::string>& helperErrors,
                         std::vector<std::string>& helperFailedShareRoots);

// How the lone-file rule left a file.
enum class LoneFileRecord {
    insertedNewAsset = 0,  // a new asset with the stage hashes only (or another scan recorded the path meanwhile)
    recordStands = 2,      // the cache holds the path unchanged; nothing written
};

// A file recorded unread: alone in its size, or set apart by a hashing stage.
struct LoneFile : platform::FileRecord {
    bool onShare = false;         // on a network share: its time is compared within a second
    ContentHashes stageHashes{};  // the head, and the tail, of a file a stage set apart
};

// The lone-file rule: keeps a cached record that still fits (same size, the
// recorded time by sameRecordedTime, no stage hash that contradicts the
// record's) and gives its asset the stage hashes it lacks; else replaces it
// by a new asset with the stage hashes only, in the cache at once and on the
// database queue without waiting. The stage hashes let a later scan tell the
// file apart from the other files of its size without reading it again.
// `removedStaleRecord` (optional) is set when a stale record of the path was
// removed. Scan thread.
LoneFileRecord recordUniqueSizeFile(const LoneFile& file, ProcessedFilesDatabase& database, ScanCache& cache,
                                    bool* removedStaleRecord = nullptr);

// Counters the head and tail recorders update.
struct StageRecordCounters {
    std::int64_t newAssets = 0;
    std::int64_t skipped = 0;  // files recorded because a stage left them alone
};

// Records each file that is alone in its group (lone-file rule, with the
// head and tail hashes the stages gave it) unless its path is to be upgraded
// or a cached path of its size belongs to an asset with a multisample hash;
// every other file is appended to `nextCandidates`. `shares` tells which
// files lie on network shares.
void recordStageUniques(const std::vector<std::vector<StagedFile>>& groups,
                        const std::unordered_set<std::string>& pathsToUpgrade, const ShareScope& shares,
                        ScanCache& cache, ProcessedFilesDatabase& database, StageRecordCounters& counters,
                        std::vector<StagedFile>& nextCandidates);

// The positions in `hashed` of the files in three runs by what the cache
// records for their path: [0] same size and time (by sameRecordedTime, a
// path within `shares` on a network share), [1] another size or time, [2] not
// recorded; each run in the order given. Positions rather than the files
// themselves, so that the files stay where they are.
std::array<std::vector<std::size_t>, 3> partitionByCacheState(const std::vector<HashedFile>& hashed, ScanCache& cache,
                                                               const ShareScope& shares);

// --- Evaluation against the database (SourceManager+Evaluation.cpp) ----------

// What the evaluation made of one hashed file.
struct EvaluationOutcome {
    enum class Kind { newAsset, duplicate, matched };
    Kind kind = Kind::matched;
    // newAsset and duplicate: the asset the path was recorded under before and
    // was taken from (it may now be without paths).
    std::optional<std::string> previousAsset;

    friend bool operator==(const EvaluationOutcome&, const EvaluationOutcome&) = default;
};

// Decides from the cache whether a hashed file is recorded and unchanged (its
// time compared by sameRecordedTime, `onShare` for a file on a network share), a
// copy of a recorded asset or new content, and writes that to the cache (at
// once) and to the database (queued on its queue without waiting). A file
// whose fresh hashes contradict the hashes recorded for its asset is treated
// as changed even when its size and time are the recorded ones. Scan thread;
// never on the database or cache queue.
EvaluationOutcome evaluateHashedFiles(const std::string& path, std::uint64_t fileSize,
                                      platform::Date modificationDate, ProcessedFilesDatabase& database,
                                      ScanCache& cache, const ContentHashes& hashes,
                                      std::uint64_t smallFileLimit, HashKind fullHashKind,
                                      std::int64_t sampleCount, bool onShare);

// Stores the present hashes on the asset (cache and database) and, when they
// show it to be the same content as another cached asset, merges the one
// with fewer paths (on a tie the other one) into the other. True when two
// assets were merged.
bool upgradeAssetHashes(const std::string& assetID, const std::string& path, ProcessedFilesDatabase& database,
                        ScanCache& cache, const ContentHashes& hashes);

// Whether two hash sets disagree on a hash both carry (a multisample only
// when both were taken with the same sample count).
bool hashesContradict(const ContentHashes& fresh, const ContentHashes& recorded);

// --- Summary (SourceManager+Summary.cpp) -------------------------------------

// Seconds with two decimals ("%.2f"), as the scan's log lines give durations.
std::string secondsText(double seconds);
// `parts` joined by `separator`.
std::string joinedText(const std::vector<std::string>& parts, const char* separator);

// --- The hashing pipeline (SourceManager+Pipeline.cpp) ------------------------

// Runs the installed function (hashWithMethod by default). Any thread.
std::optional<platform::DigestValue> hashLocally(HashKind kind, const std::string& path, std::uint64_t fileSize,
                                                 bool privileged, std::int64_t sampleCount);

// What the driver hands the hashing stages.
struct HashingRequest {
    std::vector<DiscoveredFile> files{};  // the files to hash, in the order they were decided
    ScanSettings settings{};
    std::int64_t hashWorkers = 4;
    std::int64_t nasHashWorkers = 16;
    std::string workersText{};            // "<n> parallel workers…" for the log lines
    std::unordered_set<std::string> pathsToUpgrade{};
    std::unordered_set<std::string> pulledNASRecords{};
    ShareScope shares{};                  // the network shares, whose times are coarse
    StopTest shouldStop{};
    ProgressCallback progress{};
};

// What the hashing stages hand back to the driver.
struct HashingOutcome {
    std::vector<HashedFile> hashed{};  // small files in result order, then the middle stage's files
    std::int64_t smallFiles = 0;
    std::int64_t fullHashed = 0;
    std::int64_t multisampled = 0;
    std::int64_t skippedByHead = 0;    // 0 when the head results were dropped by a stop
    std::int64_t skippedByTail = 0;
    std::int64_t errors = 0;           // over every stage
    std::int64_t newAssets = 0;        // inserted by the head and tail recorders
    std::int64_t nasRecordsChanged = 0;
    std::vector<std::string> helperErrors{};          // "<share> (hashing): <error>", in order
    std::vector<std::string> helperFailedShareRoots{};
    std::optional<std::string> databaseError{};     // a recorder batch failed to commit
    bool stopped = false;              // a stop ended the stages early
};

// Hashes the files in stages: small files whole; large files over their
// head, then their tail, then the sampled middle, recording after the head
// and tail stages (each in a batch of its own) the files a stage leaves
// alone. Logs the stage lines. A stop is noticed by every file before it is
// read and between stages. Runs on the scan's thread and blocks until the
// last stage that runs has finished. Files are hashed through the services'
// hashing engine and local hash function; results go to their database and
// cache.
HashingOutcome runHashingStages(HashingRequest request, ScanServices& services);

// Rebuilds the whole cache from the database after a batch failed to commit,
// so that it no longer holds what the rolled-back batch added.
void reloadCacheAfterFailedCommit(ProcessedFilesDatabase& database, ScanCache& cache);

// What a batch that was rolled back lost: some of the files a scan recorded,
// or the whole scan's results.
enum class LostWrites { someRecords, scanResults };
// The text for the user after a batch was rolled back, with the cause SQLite
// gave; the database's own text when its file was damaged (and set aside) or
// can't be written.
std::string failedCommitText(ProcessedFilesDatabase& database, LostWrites lost);

// --- The scan driver (SourceManager+Scan.cpp) -------------------------------

// Whether hashes are cached for the asset and one of them is more than the
// head and tail hashes a stage records for a file it sets apart. Such an
// asset is taken through every stage to complete its hashes; a file with
// stage hashes only may be set apart by the stages again.
bool assetHasHashesBeyondStages(const std::string& assetID, ScanCache& cache);

}  // namespace SourceManager

}  // namespace geminor
