// The hashing stages of a scan: small files whole, then the head, the tail
// and the sampled middle of large files, dropping after the head and tail
// stages every file that no other file can match any more.

#include "foundation/LogManager.h"
#include "platform/Date.h"
#include "platform/HeapSettings.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace geminor::SourceManager {

namespace {

// The running state of the four stages of one scan.
class Pipeline {
public:
    // The request is taken over by value, while the services stay references, `hashLocally_`
    // included, so they must outlive the pipeline.
    Pipeline(HashingRequest request, ScanServices& services)
        : request_(std::move(request)),
          database_(services.database),
          cache_(services.cache),
          engine_(services.hashingEngine),
          hashLocally_(services.hashLocally)
    {
    }

    // Runs the stages in order, each fed by what the one before left undecided. It works once
    // only, as it empties the request's files and moves the outcome out at the end. The small and
    // middle stages add to `outcome_.hashed`; the head and tail stages settle files through
    // `recordUniques` instead.
    HashingOutcome run()
    {
        const auto limit = request_.settings.smallFileLimit;
        // Counting first lets both lists be reserved at their exact size. A file of exactly the
        // limit is large: with a limit of 1000, 999 bytes is small and 1000 is not.
        const auto smallCount = static_cast<std::size_t>(std::count_if(
            request_.files.begin(), request_.files.end(),
            [limit](const DiscoveredFile& file) { return file.fileSize < limit; }));
        std::vector<DiscoveredFile> small;
        std::vector<DiscoveredFile> large;
        small.reserve(smallCount);
        large.reserve(request_.files.size() - smallCount);
        for (auto& file : request_.files)
            (file.fileSize < limit ? small : large).push_back(std::move(file));
        platform::releaseStorage(request_.files);
        outcome_.smallFiles = static_cast<std::int64_t>(small.size());
        // Room for every result at once, the small files' and those of the
        // large files that reach the middle stage: a vector that grows copies
        // its files into fresh memory at each step, and the old room stays
        // resident meanwhile. Room no result takes is never touched.
        outcome_.hashed.reserve(small.size() + large.size());

        // Each stage's list goes as soon as the stage is done with it.
        if (!small.empty()) {
            hashSmall(small);
            platform::releaseStorage(small);
            platform::releaseFreeHeapPages();  // and the workers' read buffers with them
            if (stopRequested())
                return stop();
        }
        // Without large files the head and tail stages still run, on empty lists, and yield an
        // empty list of candidates; only a stop yields none.
        auto tailCandidates = hashHeads(large);
        platform::releaseStorage(large);
        if (!tailCandidates)
            return stop();
        auto middleCandidates = hashTails(*tailCandidates);
        tailCandidates.reset();
        // The head stage has finished and recorded its skips by now, so its count stands.
        if (!middleCandidates)
            return stop(/*keepSkippedByHead=*/true);
        // The middle stage reports no stop: when one comes during it, the run still ends here in
        // the ordinary way, with the results stored so far.
        if (!middleCandidates->empty())
            hashMiddles(*middleCandidates);
        outcome_.errors = smallAndMiddleErrors_ + headErrors_ + tailErrors_;
        return std::move(outcome_);
    }

private:
    bool stopRequested() const { return request_.shouldStop && request_.shouldStop(); }

    // The stages that did not run skip nothing; the dropped results of a
    // stage skipped nothing either.
    HashingOutcome stop(bool keepSkippedByHead = false)
    {
        if (!keepSkippedByHead)
            outcome_.skippedByHead = 0;
        outcome_.skippedByTail = 0;
        outcome_.stopped = true;
        outcome_.errors = smallAndMiddleErrors_ + headErrors_ + tailErrors_;
        return std::move(outcome_);
    }

    // The part common to all four stages: the engine hashes the candidates through the first file
    // callback and hands each result to `store` through the second. `state` is captured by
    // reference and lives in the calling stage, which relies on the callbacks being over when
    // `hashFiles` returns.
    template <class C, class Result, class Store>
    void runStage(const std::vector<C>& candidates, HashKind kind, StageState<Result>& state, Store store)
    {
        const auto sampleCount = request_.settings.sampleCount;
        auto failures = engine_.hashFiles<C>(
            candidates, kind, sampleCount, request_.hashWorkers, request_.nasHashWorkers, failedShares_,
            /*hashRefusedOverSMB=*/false, [this] { return stopRequested(); },
            [this, kind, sampleCount](const C& file) {
                if (hashLocally_)
                    return hashLocally_(kind, file.path, file.fileSize, file.privileged, sampleCount);
                return hashWithMethod(kind, file.path, file.fileSize, file.privileged, sampleCount);
            },
            [&state, store](const C& file, std::optional<platform::DigestValue> hash, std::optional<FileStamp> stamp) {
                store(state, file, hash, stamp);
            });
        // `failedShares_` outlives the stage, so the shares noted in one stage are passed to the
        // engine again in the next.
        collectHashFailures(failures, failedShares_, outcome_.helperErrors, outcome_.helperFailedShareRoots);
    }

    // Fills in what the stages have in common. The state refers to the lock, counter and results
    // it is given and points into `request_`, so it must not outlive them. `hashed` and
    // `nasRecordsChanged` are left to the stages that count them.
    template <class Result>
    StageState<Result> stageState(std::mutex& lock, std::int64_t& errors, std::vector<Result>& results,
                                  std::size_t fileCount)
    {
        StageState<Result> state{lock, errors, results};
        state.fileCount = fileCount;
        state.progress = request_.progress;
        state.sampleCount = request_.settings.sampleCount;
        // This is the full-hash kind in every stage, the head and tail ones too; the kind a stage
        // computes goes to `runStage` separately.
        state.kind = request_.settings.fullHashKind;
        state.pulledNASRecords = &request_.pulledNASRecords;
        return state;
    }

    void hashSmall(const std::vector<DiscoveredFile>& small)
    {
        // The division drops the remainder: a limit of 1536 bytes is logged as 1KB.
        LogManager::info("Full-hashing " + std::to_string(small.size()) + " small files (< " +
                         std::to_string(request_.settings.smallFileLimit / 1024) + "KB) with " +
                         request_.workersText);
        auto state = stageState(smallAndMiddleLock_, smallAndMiddleErrors_, outcome_.hashed, small.size());
        state.hashed = &outcome_.fullHashed;
        state.nasRecordsChanged = &outcome_.nasRecordsChanged;
        runStage(small, request_.settings.fullHashKind, state, storeSmallResult);
        LogManager::debug("Small file hashing completed: " + std::to_string(outcome_.fullHashed) + " hashed, " +
                          std::to_string(smallAndMiddleErrors_) + " errors");
    }

    // The tail candidates; none when a stop came during the stage.
    std::optional<std::vector<StagedFile>> hashHeads(const std::vector<DiscoveredFile>& large)
    {
        const double began = platform::monotonicSeconds();
        if (!large.empty())
            LogManager::info("Head-hashing " + std::to_string(large.size()) + " large files with " +
                             request_.workersText);
        std::mutex lock;
        std::vector<StagedFile> results;
        results.reserve(large.size());
        auto state = stageState(lock, headErrors_, results, large.size());
        // A large file is first read here and a small one in `hashSmall`, so only these two stages
        // count changed NAS records.
        state.nasRecordsChanged = &outcome_.nasRecordsChanged;
        runStage(large, HashKind::head, state, storeHeadResult);
        // This check has to come before `recordUniques`: after a stop the results may be partial,
        // and a file whose match wasn't hashed yet would be recorded as unique.
        if (stopRequested())
            return std::nullopt;

        std::vector<StagedFile> tailCandidates;
        outcome_.skippedByHead = recordUniques(std::move(results), tailCandidates);
        LogManager::info("Head check completed in " + secondsText(platform::monotonicSeconds() - began) + "s — " +
                         std::to_string(outcome_.skippedByHead) + " skipped, " +
                         std::to_string(tailCandidates.size()) + " need tail hash, " + std::to_string(headErrors_) +
                         " errors");
        return tailCandidates;
    }

    // The middle candidates; none when a stop came during the stage.
    std::optional<std::vector<StagedFile>> hashTails(const std::vector<StagedFile>& candidates)
    {
        const double began = platform::monotonicSeconds();
        LogManager::info("Tail-hashing " + std::to_string(candidates.size()) + " files with " + request_.workersText);
        std::mutex lock;
        std::vector<StagedFile> results;
        results.reserve(candidates.size());
        auto state = stageState(lock, tailErrors_, results, candidates.size());
        runStage(candidates, HashKind::tail, state, storeTailResult);
        if (stopRequested())
            return std::nullopt;

        std::vector<StagedFile> middleCandidates;
        outcome_.skippedByTail = recordUniques(std::move(results), middleCandidates);
        LogManager::debug("Tail check completed in " + secondsText(platform::monotonicSeconds() - began) + "s — " +
                          std::to_string(outcome_.skippedByTail) + " skipped, " +
                          std::to_string(middleCandidates.size()) + " need middle hash, " +
                          std::to_string(tailErrors_) + " errors");
        return middleCandidates;
    }

    // Appends to the list that already holds the small files' results, hence the lock and error
    // counter shared with `hashSmall`. Nothing is recorded as unique here.
    void hashMiddles(const std::vector<StagedFile>& candidates)
    {
        LogManager::debug("Middle-hashing " + std::to_string(candidates.size()) + " large files (" +
                          std::to_string(request_.settings.sampleCount) + " sample points) with " +
                          request_.workersText);
        auto state = stageState(smallAndMiddleLock_, smallAndMiddleErrors_, outcome_.hashed, candidates.size());
        state.hashed = &outcome_.multisampled;
        runStage(candidates, HashKind::middle, state, storeMiddleResult);
    }

    // Records, in a batch of its own, the files a stage left alone; returns
    // how many it skipped and appends the others to `next`.
    std::int64_t recordUniques(std::vector<StagedFile> results, std::vector<StagedFile>& next)
    {
        StageRecordCounters counters;
        database_.beginBatch();
        recordStageUniques(groupByStageKey(std::move(results)), request_.pathsToUpgrade, request_.shares, cache_,
                           database_, counters, next);
        // When the commit fails, the cache may hold records the database doesn't, so it is loaded
        // again before the next stage uses it. A failure in the tail stage replaces the text of
        // one in the head stage.
        if (!database_.endBatch()) {
            reloadCacheAfterFailedCommit(database_, cache_);
            outcome_.databaseError = failedCommitText(database_, LostWrites::someRecords);
        }
        outcome_.newAssets += counters.newAssets;
        return counters.skipped;
    }

    HashingRequest request_;
    ProcessedFilesDatabase& database_;
    ScanCache& cache_;
    const HashingEngine& engine_;
    const LocalHashFunction& hashLocally_;
    HashingOutcome outcome_;
    std::set<std::string> failedShares_;
    std::mutex smallAndMiddleLock_;
    // Separate counters let the head and tail stages log their own errors; the middle stage adds
    // to the small files' count, and the outcome gets the sum.
    std::int64_t smallAndMiddleErrors_ = 0;
    std::int64_t headErrors_ = 0;
    std::int64_t tailErrors_ = 0;
};

}  // namespace

void reloadCacheAfterFailedCommit(ProcessedFilesDatabase& database, ScanCache& cache)
{
    // The epoch is read in a statement of its own so that it surely precedes the load: as
    // arguments of one call, the two could be evaluated in either order.
    const auto epoch = cache.epoch();
    cache.load(database.loadFullCache(), epoch, /*force=*/true);
}

// Picks the most specific text there is, for use after a failed `endBatch`: a damage notice, then
// the database's write error, then a general sentence with the fault's cause. `lost` matters only
// for the last.
std::string failedCommitText(ProcessedFilesDatabase& database, LostWrites lost)
{
    const auto fault = database.lastBatchFault().value_or(ProcessedFilesDatabase::Fault{});
    // A damage code alone isn't enough: if there is no notice to take, the choice moves on to the
    // write error.
    if (ProcessedFilesDatabase::isDamage(fault.code))
        if (auto notice = database.takeDamageNotice())
            return *notice;
    if (auto unwritable = database.writeError())
        return *unwritable;
    const std::string cause = " (" + ProcessedFilesDatabase::faultCause(fault) + "). ";
    if (lost == LostWrites::someRecords)
        return "Some files this scan recorded couldn't be saved to the database" + cause + "Scan again.";
    return "The scan's results couldn't be saved to the database" + cause + "Nothing from this scan was saved; scan again.";
}

HashingOutcome runHashingStages(HashingRequest request, ScanServices& services)
{
    return Pipeline(std::move(request), services).run();
}

}  // namespace geminor::SourceManager
