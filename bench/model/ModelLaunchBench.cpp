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
//  - the launch load by phase (the model's "Launch load:" line) and from the
//    start of the duplicate-rows read to the sets published, against the same
//    duplicate-rows SQL stepped bare with the SQLite C API (limit 1.5x);
//  - filter keystrokes: from the debounce firing to the filtered list
//    published, the median of all 20 (limit 100 ms) and of the 10 ASCII and
//    the 10 non-ASCII needles each (most of these match nearly every set);
//  - duplicate folders: from turning Folders mode on to the groups stored,
//    against the target (0.5 s) and a floor measured in the same run, one
//    pass over the cached paths that only splits off each one's parent;
//  - the longest main-executor item during the launch load, a refresh,
//    the keystrokes, duplicate folders and a reset (limit 50 ms).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ModelDataGenerator.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRoot = "/srv/library";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The model's duplicate-rows statement, stepped with nothing built from it.
double bareRowsSeconds(const std::filesystem::path& file)
{
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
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

// The phases of the newest "Launch load:" line of the log.
std::vector<double> launchPhases()
{
    LogManager::shared().flush();
    const auto path = LogManager::shared().logPath();
    if (!path)
        return {};
    std::ifstream log(*path);
    std::string line;
    std::string last;
    while (std::getline(log, line))
        if (line.find("Launch load: integrity") != std::string::npos)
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
    const auto file = std::filesystem::temp_directory_path() / "geminor-model-launch-bench-work.sqlite";
    std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing);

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

    const double bare = bareRowsSeconds(file);
    {
        DatabaseUpdateDebouncer notice;
        ProcessedFilesDatabase database(file, 5000, notice);
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 0;
        auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), preferences);
        model->sourceRootPaths = {kRoot};

        const auto launchStart = Clock::now();
        double published = 0;
        longest = 0;
        model->loadAtLaunch(true, [&] { published = since(launchStart); });
        executor.pumpUntil([&] { return published > 0; }, 600);
        const double launchLongest = longest;
        phase("launch filter pass", [&] { return !model->isFiltering.value(); });
        const auto phases = launchPhases();
        std::printf("sets: %zu\n", model->duplicateGroups().value().size());
        if (phases.size() == 4) {
            const double rowsToPublished = published - phases[0] - phases[1];
            std::printf("launch load: integrity %.3f s, cache %.3f s, rows %.3f s, groups %.3f s, publish %.3f s\n",
                        phases[0], phases[1], phases[2], phases[3], rowsToPublished - phases[2] - phases[3]);
            std::printf("launch load rows read to published: %.3f s, bare rows SQL %.3f s, ratio %.2f (limit 1.5)\n",
                        rowsToPublished, bare, rowsToPublished / bare);
        }
        std::printf("launch load whole: %.3f s, longest main-executor item %.1f ms\n", published, launchLongest * 1e3);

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
                    "%.1f ms; longest main-executor item %.1f ms\n",
                    all.size(), median(all) * 1e3, median(ascii) * 1e3, median(nonASCII) * 1e3,
                    keystrokeLongest * 1e3);

        model->setShowsDuplicateFolders(true);
        const double folders = phase("duplicate folders", [&] { return !model->isFindingDuplicateFolders.value(); });
        model->setShowsDuplicateFolders(false);
        const auto cached = model->scanCache->allPaths();
        const double floor = bench::parentSplitFloorSeconds(
            cached, [](const ScanCache::PathEntry& entry) -> std::string_view { return entry.path; });
        std::printf("duplicate folders over %zu paths: %.3f s (target 0.5 s), floor %.3f s (one pass splitting "
                    "each path's parent), ratio %.1f\n",
                    cached.size(), folders, floor, folders / floor);

        bool reset = false;
        model->requestDatabaseReset([&] { reset = true; });
        phase("reset", [&] { return reset; });
    }
    std::filesystem::remove(file);
    return 0;
}
