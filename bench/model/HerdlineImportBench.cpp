// One Herdline import of a generated export, to show that the decoder's
// limits leave room and what the import costs:
//
//   herdline_import_bench [sets] [paths per set]
//
// Writes an export of 100,000 sets of 3 paths (default) under a temporary
// folder, whose root is a local folder, and imports it through the model as
// the window's command does, timing its steps (reading, resolving, writing
// and publishing). It prints the process's peak resident memory then, also
// as a multiple of the export's size. Then it writes the same resolved sets
// to fresh databases three ways, timing each: the import's commit, the
// import's earlier form (one queued write per path, each with copies of its
// texts), and the database's batch insert (one insert per path queued as a
// scan queues them, bench/database's way), and prints the rates and their
// ratios, which hold better than the times on a loaded machine. Everything
// is removed at the end.
//
// The floor beside the import's peak: what the process holds once the import
// is over and its sets are shown, with the freed heap given back; showing
// those sets costs that much however they came in.


#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "model/GeminorModel.h"
#include "model/HerdlineExport.h"
#include "model/HerdlineImport.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peakResidentMiB()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double residentMiB()
{
    std::ifstream stream("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    stream >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The highest resident memory of each step, sampled every 5 ms on a thread
// of its own; the step is set from the main thread.
class StepPeaks {
public:
    StepPeaks()
        : thread_([this] {
              while (!stopped_.load()) {
                  const double now = residentMiB();
                  const int step = step_.load();
                  {
                      std::lock_guard lock(mutex_);
                      peaks_[step] = std::max(peaks_[step], now);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~StepPeaks()
    {
        stopped_ = true;
        thread_.join();
    }
    void setStep(int step) { step_ = step; }
    double peak(int step)
    {
        std::lock_guard lock(mutex_);
        return peaks_[step];
    }

private:
    std::atomic<int> step_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::map<int, double> peaks_;
    std::thread thread_;
};

// Writes the groups to a fresh database at `file` with `write`; the rows per second.
template <class Write>
double rowsPerSecond(const std::filesystem::path& file, std::size_t rows, Write write)
{
    DatabaseUpdateDebouncer notice{0.5};
    ProcessedFilesDatabase database(file, 5000, notice);
    const auto start = std::chrono::steady_clock::now();
    if (!write(database))
        std::fprintf(stderr, "a batch failed to commit\n");
    const double seconds = secondsSince(start);
    platform::MainExecutor::shared().discardAll();
    return static_cast<double>(rows) / seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const long sets = argc > 1 ? std::atol(argv[1]) : 100'000;
    const long perSet = argc > 2 ? std::atol(argv[2]) : 3;
    const auto folder = std::filesystem::temp_directory_path() / ("geminor-herdline-bench-" + std::to_string(::getpid()));
    const auto local = folder / "local";
    std::filesystem::create_directories(local);
    const auto exportFile = folder / "export.json";
    {
        std::ofstream out(exportFile);
        out << R"({"job_id": 1, "side": "source", "filesystem_root": {"kind": "posix", "subpath": "", "worker_mount": )"
            << '"' << local.string() << '"' << R"(}, "sets": [)";
        for (long s = 0; s < sets; ++s) {
            out << (s ? "," : "") << R"({"hash": "h)" << s << R"(", "size": 4096, "count": )" << perSet << R"(, "paths": [)";
            for (long p = 0; p < perSet; ++p)
                out << (p ? "," : "") << "\"/folder" << (s % 1000) << "/copy" << p << "/file" << s << ".bin\"";
            out << "]}";
        }
        out << "]}";
    }
    // The root's sample must exist, or the import would ask for a folder.
    std::filesystem::create_directories(local / "folder0/copy0");
    std::ofstream(local / "folder0/copy0/file0.bin") << "x";
    const double exportMiB = static_cast<double>(std::filesystem::file_size(exportFile)) / (1024.0 * 1024.0);
    std::printf("export: %ld sets, %ld paths, %.1f MiB\n", sets, sets * perSet, exportMiB);

    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    const double startMiB = residentMiB();
    double heldMiB = 0;
    std::size_t shownSets = 0;
    {
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(folder / "bench.sqlite", 5000, notice);
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 0;
        auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), preferences);
        executor.pumpUntil([&] { return !model->isLoadingResults.value(); }, 600.0);

        // The steps as the status bar shows them.
        const std::vector<std::string> steps{"Reading Herdline export\u2026", "Resolving Herdline duplicate sets\u2026",
                                             "Importing Herdline duplicate sets\u2026"};
        std::map<std::string, double> stepStarts;
        StepPeaks peaks;
        const auto importStart = std::chrono::steady_clock::now();
        const auto token = model->scanProgress.subscribe([&](const std::string& text) {
            if (!text.empty() && !stepStarts.contains(text))
                stepStarts[text] = secondsSince(importStart);
            for (std::size_t i = 0; i < steps.size(); ++i) {
                if (text == steps[i])
                    peaks.setStep(static_cast<int>(i) + 1);
            }
        });
        // The publication follows the commit within the last step: the
        // import ends when its commit is over and the publication starts.
        const auto importToken = model->isImportingHerdline.subscribe([&](bool importing) {
            if (!importing)
                peaks.setStep(4);
        });
        model->importHerdlineExport(exportFile.string());
        executor.pumpUntil([&] { return !model->isImportingHerdline.value() && !model->isScanning.value(); }, 3600.0);
        const double total = secondsSince(importStart);
        model->scanProgress.unsubscribe(token);
        model->isImportingHerdline.unsubscribe(importToken);
        const double resolving = stepStarts[steps[1]];
        const double importing = stepStarts[steps[2]];
        std::printf("import through the model: %.2f s: reading %.2f s, resolving %.2f s, writing and publishing "
                    "%.2f s (%zu sets shown)\n",
                    total, resolving, importing - resolving, total - importing, model->duplicateGroups().value().size());
        std::printf("resident memory at its highest (MiB): reading %.0f, resolving %.0f, writing %.0f, publishing %.0f\n",
                    peaks.peak(1), peaks.peak(2), peaks.peak(3), peaks.peak(4));
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();
        ::malloc_trim(0);
        heldMiB = residentMiB();
        shownSets = model->duplicateGroups().value().size();
    }
    const double peak = peakResidentMiB();
    std::printf("peak resident memory: %.0f MiB (%.0f MiB at the start): %.1f times the export's size (%.1f above "
                "the start)\n",
                peak, startMiB, peak / exportMiB, (peak - startMiB) / exportMiB);
    std::printf("the floor, the %zu sets shown once the import is over: %.0f MiB held (%.1f times the export's "
                "size); the peak is %.2f times it, %.0f MiB above it\n",
                shownSets, heldMiB, heldMiB / exportMiB, peak / heldMiB, peak - heldMiB);

    // The same sets written three ways, each to a fresh database.
    auto decoded = HerdlineDuplicateExport::decodeFile(exportFile);
    if (!decoded) {
        std::fprintf(stderr, "decode failed: %s\n", decoded.error().c_str());
        return 1;
    }
    const auto groups = HerdlineImport::resolveGroups(*decoded, local.string()).groups;
    decoded->sets = {};
    std::size_t rows = 0;
    for (const auto& group : groups)
        rows += group.paths.size();
    const auto now = platform::Date::now();
    const double commit = rowsPerSecond(folder / "commit.sqlite", rows, [&](ProcessedFilesDatabase& database) {
        return GeminorModel::importIntoDatabase(database, groups, now);
    });
    const double earlier = rowsPerSecond(folder / "earlier.sqlite", rows, [&](ProcessedFilesDatabase& database) {
        database.beginBatch();
        for (const auto& group : groups)
            for (const auto& copy : group.paths)
                database.queueWrite([&database, path = copy.path, name = group.assetName, id = group.assetID,
                                     size = copy.fileSize, now] {
                    database.insertAsset(path, name, id, ContentHashes{}, size, now);
                });
        return database.endBatch();
    });
    const double batch = rowsPerSecond(folder / "batch.sqlite", rows, [&](ProcessedFilesDatabase& database) {
        database.beginBatch();
        for (const auto& group : groups)
            for (const auto& copy : group.paths)
                database.databaseQueue().async([&database, &group, &copy, now] {
                    database.insertAsset(copy.path, group.assetName, group.assetID, ContentHashes{}, copy.fileSize,
                                         now);
                });
        return database.endBatch();
    });
    std::printf("rows per second: the import's commit %.0f, its earlier form %.0f, the database's batch insert "
                "%.0f; the commit at %.2f of the batch insert's rate, %.2f times its earlier form's\n",
                commit, earlier, batch, commit / batch, commit / earlier);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
