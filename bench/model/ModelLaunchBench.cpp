// The model over a large library, headless, as the window would drive it:
//
//   model_launch_bench [database file]
//
// The database (default /var/tmp/geminor-model-launch-bench.sqlite) is made
// on first use by the seeded generator: 100,000 sets of three copies and
// 700,000 files without a copy, 1,000,000 processed files, written in
// scan-sized batches. The bench works on a copy, which the reset empties.
//
// Reported, in one run:
//  - the launch load by phase (the model's "Launch load:" and "ScanCache
//    loaded:" lines); from the start to the sets published, against the
//    same duplicate-rows SQL stepped bare with the SQLite C API (limit 1.5x);
//    the scan cache's fill, against a plain read of the same columns of its
//    two tables (limit 2x), and when it was ready after the start, as a
//    cache call made at the publication sees it (it waits for the fill);
//    then the same fill alone on one thread, its CPU time beside the plain
//    read's (a busy machine changes that figure less), with the share spent
//    reading the rows into their objects and the heap the filled cache holds;
//  - the launch's peak resident memory and what holds it: the heap in use
//    (malloc's count) before the launch, once
//    the sets are published and filtered, and once the cache is filled, and
//    what one copy of the published sets takes;
//  - filter keystrokes: from the debounce firing to the filtered list
//    published, the median of all 20 (limit 100 ms) and of the 10 ASCII and
//    the 10 non-ASCII needles each (most of these match nearly every set);
//  - duplicate folders: from turning Folders mode on to the groups stored,
//    against the target (0.5 s) and a floor measured in the same run, one
//    pass over the cached paths that only splits off each one's parent, and
//    the snapshot of the cached paths that the search starts with, taken
//    alone;
//  - the longest main-executor item during the launch load, a refresh,
//    the keystrokes, duplicate folders and a reset (limit 50 ms).

#include <sqlite3.h>

#include <malloc.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ModelDataGenerator.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/HeapSettings.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"
#include "support/TestFiles.h"

using namespace geminor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRoot = "/srv/library";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The model's duplicate-rows statement, stepped with nothing built from it,
// on a connection opened as the model's database opens its own: without
// SQLite's lock, which would be taken for every column read.
double bareRowsSeconds(const std::filesystem::path& file)
{
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return -1;
    const auto start = Clock::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection,
                       "SELECT a.asset_id, a.asset_name, a.primary_path,"
                       "       ap.path, ap.file_size, ap.is_primary, ap.is_clone, ap.last_seen_date"
                       " FROM assets a JOIN asset_paths ap ON a.asset_id = ap.asset_id"
                       " WHERE a.asset_id IN (SELECT asset_id FROM asset_paths GROUP BY asset_id HAVING COUNT(*) > 1)"
                       " ORDER BY a.asset_id, ap.is_primary DESC, ap.last_seen_date DESC;",
                       -1, &statement, nullptr);
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column : {0, 1, 2, 3})
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        bytes += static_cast<std::size_t>(sqlite3_column_int64(statement, 4) & 1);
    }
    sqlite3_finalize(statement);
    const double took = since(start);
    sqlite3_close(connection);
    return bytes > 0 ? took : -1;
}

// The scan cache's two tables read with the columns the cache takes, stepped
// bare on such a connection: the floor of the cache's fill.
double threadSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double bareCacheTablesSeconds(const std::filesystem::path& file, double& cpu)
{
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return -1;
    const auto start = Clock::now();
    const double cpuStart = threadSeconds();
    std::size_t bytes = 0;
    for (const char* sql : {"SELECT asset_id, path, file_size, file_modification_date, is_primary, is_clone, "
                            "last_seen_date FROM asset_paths;",
                            "SELECT asset_id, asset_name, multisample_hash, md5_hash, sha256_hash, primary_path, "
                            "head_hash, tail_hash, middle_samples FROM assets;"}) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement); ++column)
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        }
        sqlite3_finalize(statement);
    }
    const double took = since(start);
    cpu = threadSeconds() - cpuStart;
    sqlite3_close(connection);
    return bytes > 0 ? took : -1;
}

double mib(double bytes) { return bytes / 1048576.0; }

// The heap in use: what malloc has handed out and not had back, in every arena.
double heapBytes()
{
    const auto info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

double residentBytes()
{
    std::ifstream stream("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    stream >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The highest resident memory while it runs, sampled every 5 ms, by phase.
class ResidentPeaks {
public:
    ResidentPeaks()
        : thread_([this] {
              while (!stopped_) {
                  const double now = residentBytes();
                  auto& peak = peaks_[static_cast<std::size_t>(phase_.load())];
                  peak = std::max(peak.load(), now);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~ResidentPeaks()
    {
        stopped_ = true;
        thread_.join();
    }
    void setPhase(int phase) { phase_ = phase; }
    double peak(int phase) const { return peaks_[static_cast<std::size_t>(phase)]; }

private:
    std::atomic<bool> stopped_{false};
    std::atomic<int> phase_{0};
    std::array<std::atomic<double>, 4> peaks_{};
    std::thread thread_;
};

// The numbers of the newest log line that holds `marker`.
std::vector<double> loggedSeconds(const char* marker)
{
    LogManager::shared().flush();
    const auto path = LogManager::shared().logPath();
    if (!path)
        return {};
    std::ifstream log(*path);
    std::string line;
    std::string last;
    while (std::getline(log, line))
        if (line.find(marker) != std::string::npos)
            last = line;
    std::vector<double> phases;
    static const std::regex number(R"((\d+\.\d+)s)");
    for (std::sregex_iterator it(last.begin(), last.end(), number), end; it != end; ++it)
        phases.push_back(std::stod((*it)[1]));
    return phases;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    platform::useScanHeapSettings();  // as the application does
    const std::filesystem::path source = argc > 1 ? argv[1] : "/var/tmp/geminor-model-launch-bench.sqlite";
    if (!std::filesystem::exists(source)) {
        std::printf("making %s (1,000,000 files, 100,000 sets)...\n", source.c_str());
        std::fflush(stdout);
        DatabaseUpdateDebouncer notice;
        ProcessedFilesDatabase database(source, 5000, notice);
        if (!bench::writeLibrary(database, kRoot)) {
            std::fprintf(stderr, "the database could not be written\n");
            return 1;
        }
    }
    // The copy the runs change, in a folder of this run's own: two runs side by
    // side never share it.
    const testing::TempFolder work("geminor-model-launch-bench");
    const auto file = work.path() / "library.sqlite";
    std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing);
    const std::string root = bench::libraryRoot(file, kRoot);

    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    double longest = 0;
    executor.setRunTimeObserver([&](platform::MainExecutor::Clock::duration took) {
        longest = std::max(longest, std::chrono::duration<double>(took).count());
    });
    auto phase = [&](const char* name, const std::function<bool()>& done) -> double {
        longest = 0;
        const auto start = Clock::now();
        const bool finished = executor.pumpUntil(done, 600);
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();
        const double took = since(start);
        std::printf("%-22s %8.3f s, longest main-executor item %6.1f ms%s\n", name, took, longest * 1e3,
                    finished ? "" : " (did not finish)");
        return took;
    };

    {
        // The first launch of this version carries the old small-file hashes
        // forward once (the generator writes a library of before it); the
        // launches measured are the later ones.
        DatabaseUpdateDebouncer notice;
        ProcessedFilesDatabase database(file, 5000, notice);
        const auto start = Clock::now();
        if (database.carryForwardSmallFileHashes().value_or(0) > 0 || since(start) > 0.01)
            std::printf("first launch's one-time carry-forward of small-file hashes: %.3f s (not measured below)\n",
                        since(start));
    }
    const double bare = bareRowsSeconds(file);
    double bareCacheCPU = 0;
    const double bareCache = bareCacheTablesSeconds(file, bareCacheCPU);
    {
        DatabaseUpdateDebouncer notice;
        ProcessedFilesDatabase database(file, 5000, notice);
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 0;
        auto cache = std::make_shared<ScanCache>();
        auto model = GeminorModel::create(database, cache, preferences);
        model->sourceRootPaths = {root};

        // 0: before the launch, 1: to the sets published and filtered, 2: to
        // the cache filled.
        ResidentPeaks peaks;
        const double residentBefore = residentBytes();
        const double heapBefore = heapBytes();
        peaks.setPhase(1);
        const auto launchStart = Clock::now();
        double published = 0;
        std::atomic<double> cacheReady{0};
        std::thread cacheProbe;
        longest = 0;
        model->loadAtLaunch(true, [&] {
            published = since(launchStart);
            // What a scan asked for at the publication meets: the cache
            // answers once its fill is done.
            cacheProbe = std::thread([&] {
                (void)cache->assetIDForPath(root + "/none");
                cacheReady = since(launchStart);
            });
        });
        executor.pumpUntil([&] { return published > 0; }, 600);
        executor.pumpUntil([&] { return !model->isFiltering.value(); }, 600);
        const double filtered = since(launchStart);
        const double launchLongest = longest;
        const double heapPublished = heapBytes();
        peaks.setPhase(2);
        if (cacheProbe.joinable())
            cacheProbe.join();
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();
        const double heapFilled = heapBytes();
        peaks.setPhase(3);
        const auto phases = loggedSeconds("Launch load: integrity");
        const auto fill = loggedSeconds("ScanCache loaded:");
        std::printf("sets: %zu\n", model->duplicateGroups().value().size());
        if (phases.size() == 3 && !fill.empty()) {
            std::printf("launch load: integrity %.3f s, rows %.3f s, groups %.3f s, publish %.3f s; then cache fill "
                        "%.3f s\n",
                        phases[0], phases[1], phases[2], published - phases[0] - phases[1] - phases[2], fill.back());
            std::printf("start to sets published: %.3f s, bare rows SQL %.3f s, ratio %.2f (limit 1.5)\n", published,
                        bare, published / bare);
            std::printf("scan cache fill: %.3f s, plain read of its two tables %.3f s, ratio %.2f (limit 2.0); "
                        "ready %.3f s after the start\n",
                        fill.back(), bareCache, fill.back() / bareCache, cacheReady.load());
        }
        std::printf("launch load to the sets published %.3f s, filtered %.3f s, longest main-executor item %.1f ms\n",
                    published, filtered, launchLongest * 1e3);

        // One more copy of the published sets, to tell what one copy takes.
        const double heapBeforeCopy = heapBytes();
        auto copy = std::make_unique<std::vector<DuplicateGroup>>(model->duplicateGroups().value());
        const double oneCopy = heapBytes() - heapBeforeCopy;
        copy.reset();
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("launch peak resident memory: %.0f MiB (%.0f MiB before the launch; peak %.0f MiB to the sets "
                    "published and filtered, %.0f MiB during the cache fill)\n",
                    static_cast<double>(usage.ru_maxrss) / 1024.0, mib(residentBefore), mib(peaks.peak(1)),
                    mib(peaks.peak(2)));
        std::printf("heap in use: %.0f MiB before; %.0f MiB with the sets published and filtered (+%.0f MiB; one copy "
                    "of the sets %.0f MiB: the model holds the list and the filter passes' snapshot, whose sets the filtered "
                    "list shares); %.0f MiB "
                    "with the cache filled (+%.0f MiB the scan cache)\n",
                    mib(heapBefore), mib(heapPublished), mib(heapPublished - heapBefore), mib(oneCopy),
                    mib(heapFilled), mib(heapFilled - heapPublished));
        {
            // The same fill alone on one thread, its time on a CPU beside the
            // plain read's: a figure that a busy machine changes less.
            // The rows alone first: read into the row objects the cache
            // takes, then dropped.
            const double rowsCPUStart = threadSeconds();
            std::size_t pathRows = 0;
            database.loadFullCache(20'000, [](std::size_t, std::size_t) {},
                                   [&](ProcessedFilesDatabase::CacheRows& rows) { pathRows += rows.paths.size(); });
            const double rowsCPU = threadSeconds() - rowsCPUStart;
            const double heapBeforeAlone = heapBytes();
            auto alone = std::make_unique<ScanCache>();
            alone->hold();
            const auto start = Clock::now();
            const double cpuStart = threadSeconds();
            database.loadFullCache(
                20'000, [&](std::size_t paths, std::size_t assets) { alone->beginHeldFill(0, paths, assets); },
                [&](ProcessedFilesDatabase::CacheRows& rows) { alone->fillHeld(rows, 0); });
            const double cpu = threadSeconds() - cpuStart;
            alone->releaseHold();
            const double cacheHeap = heapBytes() - heapBeforeAlone;
            std::printf("the fill alone on one thread: %.3f s, %.3f s on a CPU (reading the rows into their objects "
                        "%.3f s of it); the plain read %.3f s on a CPU, ratio %.2f\n",
                        since(start), cpu, rowsCPU, bareCacheCPU, cpu / bareCacheCPU);
            std::printf("the scan cache filled holds %.0f MiB of heap for %zu path rows (%.0f bytes a row)\n",
                        mib(cacheHeap), pathRows, pathRows > 0 ? cacheHeap / static_cast<double>(pathRows) : 0.0);
        }

        model->refreshDuplicates();
        phase("refresh", [&] { return !model->isRefreshingDuplicates && !model->isFiltering.value(); });

        std::vector<double> ascii;
        std::vector<double> nonASCII;
        double keystrokeLongest = 0;
        const char* needles[] = {"Photo", "Photo 1", "holiday", "Invoice 2", "draft",
                                 "caf\xC3\xA9", "cafe\xCC\x81", "Caf\xC3\xA9 1", "Backup caf\xC3\xA9", "\xC3\xA9"};
        for (int round = 0; round < 2; ++round) {
            for (std::size_t n = 0; n < std::size(needles); ++n) {
                const auto generation = model->filterGeneration;
                longest = 0;
                model->currentSearchText.set(needles[n]);
                executor.pumpUntil([&] { return model->filterGeneration != generation; }, 10);
                const auto fired = Clock::now();
                executor.pumpUntil([&] { return !model->isFiltering.value(); }, 60);
                (n < 5 ? ascii : nonASCII).push_back(since(fired));
                keystrokeLongest = std::max(keystrokeLongest, longest);
                model->currentSearchText.set("");
                executor.pumpUntil([&] { return model->filterGeneration != generation + 1; }, 10);
                executor.pumpUntil([&] { return !model->isFiltering.value(); }, 60);
            }
        }
        auto all = ascii;
        all.insert(all.end(), nonASCII.begin(), nonASCII.end());
        std::printf("keystroke to published: median of all %zu %.1f ms (limit 100 ms); ASCII %.1f ms, non-ASCII "
                    "%.1f ms, ratio %.2f (limit 1.5); longest main-executor item %.1f ms\n",
                    all.size(), median(all) * 1e3, median(ascii) * 1e3, median(nonASCII) * 1e3,
                    median(nonASCII) / median(ascii), keystrokeLongest * 1e3);

        // What the keystrokes left to free is freed first, as it would be
        // long before anyone turns the mode on.
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();
        model->setShowsDuplicateFolders(true);
        const double folders = phase("duplicate folders", [&] { return !model->isFindingDuplicateFolders.value(); });
        model->setShowsDuplicateFolders(false);
        const auto copyStart = Clock::now();
        const auto cached = model->scanCache->pathSnapshot();
        const double pathsCopy = since(copyStart);
        const double floor = bench::parentSplitFloorSeconds(
            cached.paths, [](const ScanCache::PathView& entry) -> std::string_view { return entry.path; });
        std::printf("duplicate folders over %zu paths: %.3f s (target 0.5 s), floor %.3f s (one pass splitting "
                    "each path's parent), ratio %.1f\n",
                    cached.paths.size(), folders, floor, folders / floor);
        // The search works on a snapshot of the cache's paths that it takes
        // first: views of the cache's texts.
        std::printf("of which the snapshot of the cached paths, taken again alone: %.3f s\n", pathsCopy);

        bool reset = false;
        model->requestDatabaseReset([&] { reset = true; });
        phase("reset", [&] { return reset; });
    }
    return 0;
}
