#pragma once

// The scan engine: the values a scan hands around and returns, and its
// stateless operations, one file per concern:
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

#include "foundation/AppSettings.h"
#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "platform/Date.h"
#include "scan/database/ContentHashes.h"
#include "scan/database/FileStamp.h"
#include "scan/database/HashKind.h"
#include "scan/engine/HashingEngine.h"
#include "scan/engine/RemoteHashTarget.h"
#include "scan/database/ShareScope.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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
struct ScanServices;
}

// What a running scan reports to its progress closure. Plain value.
struct ScanProgressInfo {
    std::string phase{};
    std::int64_t processed = 0;
    std::int64_t total = 0;                     // 0 while the total is still open
    std::optional<platform::Date> startedAt{};    // the scan's start, in the discovery phases

    // The phase alone while `total` is below 1, else
    // "<phase>  <processed> / <total>".
    std::string displayText() const;

    friend bool operator==(const ScanProgressInfo&, const ScanProgressInfo&) = default;
};

// One root of a scan. Plain value.
struct ScanRoot {
    std::string url{};                                 // the folder's absolute path
    bool privileged = false;                         // the privileged helper may list and read it
    std::vector<std::string> excludeSubdirectories{};  // absolute folders not to enter (nested source folders)
    std::optional<RemoteScanSource> remote{};          // listed and hashed through this share's NAS agent
    bool guardsAgainstEmptyListing = false;          // reject an implausibly empty listing

    // The root's name in messages: the last component of `url`.
    std::string name() const;
};

namespace SourceManager {

// The scan's progress closure; called on the main thread only.
using ProgressCallback = std::function<void(const ScanProgressInfo&)>;
// A stop test, asked on the scan's threads; an empty function never stops.
using StopTest = std::function<bool()>;

// What a scan returns. Plain value.
struct ScanResults {
    std::int64_t totalFiles = 0;          // discovered, before the filters
    std::int64_t matchedFiles = 0;        // kept by the pattern filter and the same-file skip
    std::int64_t newAssets = 0;
    std::int64_t duplicatesFound = 0;
    std::int64_t skippedUniqueSize = 0;   // recorded unread: no other file had their size
    platform::Date lastScanTime{};
    double enumerationDuration = 0;       // seconds
    double hashDuration = 0;              // seconds; 0 when nothing was hashed
    double dbEvalDuration = 0;            // seconds; 0 when nothing was hashed
    double totalDuration = 0;             // seconds
    std::int64_t filesToHash = 0;
    std::uint64_t totalDataBytes = 0;     // over the matched files
    std::int64_t enumerationWorkers = 0;
    std::int64_t hashWorkers = 0;
    std::vector<std::string> helperErrors{};          // "<root name>: <error>", then "<share> (hashing): <error>"
    std::vector<std::string> helperFailedShareRoots{};  // the share mount point of each entry above
    std::vector<std::string> emptyListingRoots{};       // roots whose empty listing was rejected
    bool stoppedEarly = false;
    std::int64_t filesEvaluated = 0;
    std::optional<std::string> databaseError{};

    friend bool operator==(const ScanResults&, const ScanResults&) = default;
};

// One listed file; a hashing candidate through `path` and `remote`.
struct DiscoveredFile {
    std::string path{};
    std::uint64_t fileSize = 0;
    platform::Date modificationDate{};
    bool privileged = false;
    std::int32_t deviceID = 0;
    std::uint64_t inode = 0;                 // 0 when the listing gives none
    std::optional<RemoteHashTarget> remote{};  // files listed through a NAS agent
};

// A large file between hashing stages; a hashing candidate.
struct StagedFile {
    std::string path{};
    std::uint64_t fileSize = 0;
    platform::Date modificationDate{};  // as listed, or as recorded for a record pulled from the cache
    std::string stageHash{};            // head; after the tail stage "<head>:<tail>"
    bool privileged = false;
    std::optional<RemoteHashTarget> remote{};
    std::string head{};
    std::optional<std::string> tail{};
};

// A file whose hashing is finished.
struct HashedFile {
    std::string path{};
    std::uint64_t fileSize = 0;
    platform::Date modificationDate{};
    ContentHashes hashes{};                  // small: md5 or sha256; large: multisample, samples, head, tail
    bool privileged = false;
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
// Calls `progress` (when present) at once with
// ScanProgressInfo(phase, processed, total, none).
void reportProgress(const ProgressCallback& progress, const std::string& phase, std::int64_t processed,
                    std::int64_t total);

// A new asset identifier: a version 7 UUID of `date` (milliseconds since
// 1970, before 1970 counting as 0) with random bits from the system's
// generator, as 36 upper-case characters.
std::string makeAssetID(platform::Date date);
// The same from given random values (r1, r2 as drawn); for tests.
std::string makeAssetID(platform::Date date, std::uint64_t r1, std::uint64_t r2);

// --- Hashing one file (SourceManager+Hashing.cpp) ---------------------------

// What the stored preferences decide for a scan's hashing.
struct ScanSettings {
    std::uint64_t smallFileLimit = 1024 * 1024;  // files below it are hashed whole
    HashKind fullHashKind = HashKind::md5;       // sha256 or md5
    std::int64_t sampleCount = 3;                // middle samples of large files
};
// The small-file limit (fullHashThresholdKB, else 1,024, times 1,024 bytes; a
// threshold too large for 64 bits makes every file small), the full-hash kind
// (sha256 for that preference, md5 otherwise) and the sample count
// (samplePoints, else 3).
ScanSettings scanSettings(const AppSettings::Preferences& preferences);

// The hash of one kind of one file as lower-case hexadecimal text, or none.
// head and tail read the file directly; middle (the sampled hash) falls back
// to the privileged helper inside FileOperations::contentHash; md5 and sha256
// ask the helper (120 s) when the direct hash fails, `privileged` is set and
// the helper is available. Never throws. Any thread.
std::optional<std::string> hashWithMethod(HashKind kind, const std::string& path, std::uint64_t fileSize,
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
                      const std::optional<std::string>& hash, const std::optional<FileStamp>& stamp);
void storeHeadResult(StageState<StagedFile>& state, const DiscoveredFile& candidate,
                     const std::optional<std::string>& hash, const std::optional<FileStamp>& stamp);
void storeTailResult(StageState<StagedFile>& state, const StagedFile& candidate,
                     const std::optional<std::string>& hash, const std::optional<FileStamp>& stamp);
void storeMiddleResult(StageState<HashedFile>& state, const StagedFile& candidate,
                       const std::optional<std::string>& hash, const std::optional<FileStamp>& stamp);

// --- Listing the roots (SourceManager+Enumeration.cpp) ----------------------

// What a NAS agent's listing of one share folder returned. On failure: no
// records, the root as the only unreadable directory, and the error text.
struct HelperDiscovery {
    std::vector<FileOperations::FileInfo> records{};  // remotePath set to the agent-relative path
    std::vector<std::string> unreadableDirectories{};
    std::optional<std::string> error{};
};
// Lists `rootPath` (a folder on the share of `source`) through the share's NAS
// agent: excluded directories, minimum file size, worker count, progress
// (called from the client's threads) and stop test. The network-storage layer
// supplies it; without one every NAS root fails with "NAS helper is not
// available".
using DiscoverThroughHelper = std::function<HelperDiscovery(
    const std::string& rootPath, const RemoteScanSource& source, const std::vector<std::string>& excludedDirectories,
    std::uint64_t minimumFileSize, std::int64_t workers, const FileServices::ProgressCallback& progress,
    const StopTest& shouldStop)>;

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

// --- Exclude patterns and the same-file skip (SourceManager+Filters.cpp) -----

// Whether the glob `pattern` ("*", "?", "[…]" classes) matches the whole
// `name`, letter case ignored. A pattern that does not compile matches nothing.
bool compileExcludePattern(const std::string& pattern, const std::string& name);
// Whether the file at `path` stays in the scan: its name matches no exclude
// pattern and, when there are include patterns, matches one of them. A
// pattern "/…/" is a regular expression searched anywhere in the name.
bool matchesExcludePatterns(const std::string& path, const std::vector<std::string>& includePatterns,
                            const std::vector<std::string>& excludePatterns);

struct ListedEntry {
    std::string path{};
    std::int32_t deviceID = 0;
    std::uint64_t inode = 0;
};
struct RepeatedPaths {
    std::vector<std::size_t> kept{};                // ascending
    std::unordered_set<std::string> sameFilePaths{};
    std::int64_t repeatedListings = 0;
};
// Drops a path listed again, and of several paths of one file (same scope,
// device and inode; inode 0 never matches) keeps the one that sorts first.
// `scopes` is empty or holds one scope per entry.
RepeatedPaths markRepeatedPaths(const std::vector<ListedEntry>& entries, const std::vector<std::string>& scopes);
// The lines a same-file skip leaves in the log (none, one or two): how many
// paths were other paths of a scanned file, with up to three of them, and how
// many paths were listed again.
std::vector<std::string> repeatedPathsLines(const RepeatedPaths& result);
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

// The results of a head or tail stage grouped by "<fileSize>:<stageHash>",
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
struct LoneFile {
    std::string path{};
    std::uint64_t fileSize = 0;
    platform::Date modificationDate{};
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

// --- Summary and durations (SourceManager+Summary.cpp) ------------------------

// The figures of one run that the summary needs besides the results.
struct ScanSummaryFigures {
    std::vector<std::string> rootNames;
    std::int64_t smallFiles = 0;        // files to hash below the small-file limit
    std::int64_t skippedByHead = 0;
    std::int64_t skippedByTail = 0;
    std::int64_t sampleCount = 3;
    bool hasNASRoot = false;
    std::int64_t nasEnumerationWorkers = 4;
    std::int64_t nasHashWorkers = 16;
};

// The five lines the scan writes to the log when it reaches its result.
std::vector<std::string> scanSummaryLines(const ScanResults& results, const ScanSummaryFigures& figures);

// "%.0fs" below a minute, "<m>m <s>s" below an hour, else "<h>h <m>m".
std::string formatDuration(double seconds);
// Seconds with two decimals ("%.2f"), as the scan's log lines give durations.
std::string secondsText(double seconds);
// `parts` joined by `separator`.
std::string joinedText(const std::vector<std::string>& parts, const char* separator);

// --- The hashing pipeline (SourceManager+Pipeline.cpp) ------------------------

// Hashes one file of a scan's hashing stage on this machine; called from the
// hashing engine's worker threads.
using LocalHashFunction = std::function<std::optional<std::string>(
    HashKind kind, const std::string& path, std::uint64_t fileSize, bool privileged, std::int64_t sampleCount)>;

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

// What one scan is asked to do, and the preferences it does it with.
struct ScanRequest {
    // The preferences a scan runs with, taken once when its request is made:
    // a change of the settings while it runs reaches only the next scan.
    struct Settings {
        ScanSettings hashing{};
        std::int64_t hashWorkers = 4;
        std::int64_t nasHashWorkers = 16;
        std::int64_t enumerationWorkers = 2;
        std::int64_t nasEnumerationWorkers = 4;
        bool usePrivilegedHelper = false;  // records outside the roots are examined through the helper

        // The effective values of `preferences` (a count of 0 or less is its
        // fallback; the hashing settings as scanSettings gives them).
        static Settings of(const AppSettings::Preferences& preferences);
    };

    std::vector<ScanRoot> roots{};
    std::vector<std::string> includePatterns{};           // none: every name not excluded
    std::vector<std::string> excludePatterns{};
    std::vector<std::string> extraExcludedDirectories{};  // folders no root is listed into
    std::uint64_t minimumFileSize = 0;                     // 0: no minimum
    std::vector<std::string> helperShareRoots{};          // mount points of the NAS helper shares
    HashingEngine::RemoteRoots remoteRoots{};             // shares whose agent hashes unlisted records
    Settings settings = Settings::of(AppSettings::Preferences{});  // the defaults of the store unless given
    StopTest shouldStop{};
    StopTest isSuperseded{};                                // asked between evaluated files
    ProgressCallback progress{};

    // A request with the settings, exclude patterns and minimum file size of
    // `preferences` (read once, here); the caller adds the rest.
    static ScanRequest fromPreferences(const AppSettings::Preferences& preferences);
};

// What a scan works with besides its request: where it records, how it
// hashes, and its ways to the privileged helper and to the NAS agents. The
// functions are the seams tests and benchmarks replace to count, slow or fake
// what a scan reads.
struct ScanServices {
    ProcessedFilesDatabase& database;
    ScanCache& cache;
    // Hashes the files of every stage; its agent path hashes the files of
    // shares whose NAS agent is connected.
    HashingEngine hashingEngine{};
    // Hashes a file on this machine; empty: hashWithMethod, which asks the
    // privileged helper for what this process can't read.
    LocalHashFunction hashLocally{};
    // Lists the NAS roots through their agents.
    DiscoverThroughHelper discoverThroughHelper{};
};

// One whole scan: lists the roots, drops excluded and repeated paths,
// reconciles the records, records unique sizes unread, hashes what the cache
// cannot decide and evaluates it against the database. Blocks the calling
// thread (never the main thread: progress is delivered there) until the scan
// is finished, stopped or superseded. Never throws: problems are logged and
// reported in the result.
ScanResults runScan(const ScanRequest& request, ScanServices& services);

// --- Watching (SourceManager+Watching.cpp) ---------------------------------

// How a source folder with source folders nested directly inside it is
// watched: none watches `path` itself; a list watches exactly these child
// directories (nested source folders, hidden entries, symbolic links and
// folders on read-only volumes left out). `privileged` lets the privileged
// helper examine what this process cannot; `label` prefixes the log lines.
std::optional<std::vector<std::string>> childFolders(const std::string& path,
                                                     const std::vector<std::string>& exclusions, bool privileged,
                                                     const std::string& label);

}  // namespace SourceManager

}  // namespace geminor
