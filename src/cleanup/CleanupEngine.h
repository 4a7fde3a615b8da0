#pragma once

// One cleanup run: every item checked once more against the disk, the
// database and its content, then removed, linked or cloned by the mode, with
// one report record per item, the database and scan-cache edits, progress
// posted to the main thread and the report handed to the host's finish. The
// engine knows its host (the model) only through CleanupHost, so this library
// stays free of the model.

#include "cleanup/CleanupReport.h"
#include "cleanup/CleanupServices.h"
#include "cleanup/CleanupSummary.h"
#include "foundation/AppSettings.h"
#include "platform/DigestValue.h"
#include "scan/database/FileStamp.h"
#include "scan/engine/HashingEngine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace geminor {

class CleanupFileGate;
class ProcessedFilesDatabase;
class ScanCache;

// An edit of the published duplicate sets that a run made on the disk and in
// the database; the host maps each to its own in-memory mutation.
struct CleanupEdit {
    enum class Kind : std::uint8_t { removePath, markClone };
    Kind kind = Kind::removePath;
    std::string assetID;
    std::string path;

    bool operator==(const CleanupEdit&) const = default;
};

// The side of the model a run talks to. The engine holds it weakly, takes one
// strong reference at the start of the run and keeps it to the end. Progress
// and the finish are posted to platform::MainExecutor and run there, in the
// order posted, each looking the host up weakly again (a host gone by then is
// skipped).
class CleanupHost {
public:
    virtual ~CleanupHost() = default;

    // Engine thread, once before each item. Backed by an std::atomic<bool>
    // that the main thread sets (the stop control, the quit).
    virtual bool cleanupCancelled() const = 0;

    // Main thread. After an item that was skipped: processed += 1.
    virtual void advanceCleanupProgress() = 0;
    // Main thread. After an item the mode acted on (successfully or not):
    // processed = `count` (the records so far), of `total` items.
    virtual void setCleanupProgress(std::int64_t count, std::int64_t total) = 0;
    // Main thread, after the last progress post; cancelled runs too. A run
    // that an error stopped (an exception on its thread) ends here as well,
    // with the records and edits made so far and `failure` saying where it
    // stopped and why.
    virtual void finishCleanup(CleanupReport report, bool quick, std::vector<CleanupEdit> edits,
                               std::optional<std::string> failure) = 0;
};

// The full hash of a file as the model computes it (stored verification hash,
// read-ahead buffer, NAS agent, the file, the helper), none when it cannot be
// had. Called on the engine's thread. `helperRoots` are the run's roots.
using CleanupHashFunction = std::function<std::optional<platform::DigestValue>(
    const std::string& path, AppSettings::HashVerification method, bool privileged,
    ProcessedFilesDatabase& db, const HashingEngine::RemoteRoots& remoteRoots,
    const std::optional<PreRead>& preRead, const std::vector<std::string>& helperRoots)>;

// Everything one run is given, fixed for the run.
struct CleanupJob {
    std::weak_ptr<CleanupHost> host;
    AppSettings::CleanupMode mode = AppSettings::CleanupMode::trash;
    // Only `filesToProcess` is read; its count is the progress total.
    CleanupSummary summary;
    // The paths of all source folders, in the model's order.
    std::vector<std::string> roots;
    // NASHelperHash::remoteRoots of the connected shares.
    HashingEngine::RemoteRoots remoteRoots;
    ProcessedFilesDatabase* db = nullptr;
    std::shared_ptr<ScanCache> scanCache;
    // Source folders that were not available when the run started.
    std::set<std::string> unavailableRoots;
    bool isStaticImport = false;
    // Given only by the folder cleanup: called on the engine's thread after
    // the last item, before the report's end time, with the run's report (it
    // may append records), the host's cancelled flag at that moment and the
    // run's services, so that what it removes goes the way the run's files went.
    std::function<void(CleanupReport& report, bool cancelled, const CleanupServices& services)> completion;
    // Handed on unchanged to finishCleanup.
    bool quick = false;
    // Preferences (hash method, sample points, usePrivilegedHelper,
    // recoverSpaceImmediately: fixed for a test model, else the stored ones
    // read where they are needed), the Trash and the other removal services.
    CleanupServices services;
    // Normally geminor::hashFile of the model.
    CleanupHashFunction hashFile;

    // The gate a quit closes to stop the run at a file's boundary; the
    // shared one when none.
    CleanupFileGate* fileGate = nullptr;

    // Whether the checks read the next file ahead while one is cleaned (with
    // the SHA-256 and MD5 methods); benchmarks turn it off to compare.
    bool readAhead = true;

    // Test seams; the application sets none. Called on the engine's thread
    // after an item passed its checks, before its action.
    std::function<void(const CleanupItem&)> checksPassed;
    // Called on the engine's thread after each release of read-ahead
    // buffers with the number of buffers still held.
    std::function<void(std::size_t buffersHeld)> readAheadReleased;
};

// Runs the whole cleanup on the calling thread and returns when the finish
// has been posted (or at once, posting nothing, when the host is gone). The
// caller runs it on a thread of its own, not a worker pool's slot. The host
// has already set its progress (0 of the item count) and its cleaning flag.
// Never throws: an exception while a file is dealt with ends the run there,
// that file recorded as failed, what an interrupted replacement left put
// right, and the finish told of the failure.
void runCleanupItems(CleanupJob job);

}  // namespace geminor
