#pragma once

// The scan engine as its callers see it: the roots and progress of a scan,
// what it returns, running one, the asset identifiers, the settings a scan
// reads, the agent listing and local hashing a caller may install, the
// exclude patterns, the summary lines and the folders a source folder is
// watched through. The stages' own types and helpers are in ScanStages.h,
// which only the engine and its tests include.

#include "foundation/AppSettings.h"
#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "platform/Date.h"
#include "scan/database/HashKind.h"
#include "scan/engine/HashingEngine.h"
#include "scan/engine/RemoteHashTarget.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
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

// --- Asset identifiers (SourceManager.cpp) ---------------------------------


// A new asset identifier: a version 7 UUID of `date` (milliseconds since
// 1970, before 1970 counting as 0) with random bits from the system's
// generator, as 36 upper-case characters.
std::string makeAssetID(platform::Date date);
// The same from given random values (r1, r2 as drawn); for tests.
std::string makeAssetID(platform::Date date, std::uint64_t r1, std::uint64_t r2);

// --- Settings (SourceManager+Hashing.cpp) -----------------------------------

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

// --- Listing through a NAS agent (SourceManager+Enumeration.cpp) -----------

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

// --- Summary (SourceManager+Summary.cpp) -------------------------------------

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

// --- Local hashing (SourceManager+Pipeline.cpp) ------------------------------

// Hashes one file of a scan's hashing stage on this machine; called from the
// hashing engine's worker threads.
using LocalHashFunction = std::function<std::optional<platform::DigestValue>(
    HashKind kind, const std::string& path, std::uint64_t fileSize, bool privileged, std::int64_t sampleCount)>;

// --- The scan driver (SourceManager+Scan.cpp) -------------------------------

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