// A manual scan through the model, as the Scan button starts it, of a tree
// made by bench/scan's scan_tree_generator:
//
//   model_scan_bench <tree root> [database file]
//
// Reports how long the main thread was held at most by one turn of the main
// executor while the scan ran and its results were published (one turn runs
// every task ready at that moment, so it bounds the longest single task), the
// time of the whole request, and the model's own "publishScanResults: UI
// published" line. The database file (default: a fresh one in /tmp) is
// removed at the end.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <thread>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tree root> [database file]\n", argv[0]);
        return 2;
    }
    const std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
    const std::filesystem::path databaseFile =
        argc > 2 ? std::filesystem::path(argv[2])
                 : std::filesystem::temp_directory_path() / ("geminor-model-scan-bench-" + std::to_string(::getpid()) + ".sqlite");
    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    {
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(databaseFile, 5000, notice);
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 0;
        auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), preferences);
        model->addSourceFolder(root);

        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        model->requestScan();
        double longestTurn = 0;
        std::size_t turns = 0;
        while (model->isScanning.value()) {
            const auto turnStart = Clock::now();
            if (executor.runPending() > 0) {
                ++turns;
                longestTurn = std::max(longestTurn, std::chrono::duration<double>(Clock::now() - turnStart).count());
            } else {
                // Sleep rather than pump, so that every task runs in a timed turn.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        GeminorModel::waitUntilScanJobsEnded();
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();
        LogManager::shared().flush();
        std::printf("files in sets: %zu sets, %lld duplicates, %llu bytes wasted\n",
                    model->duplicateGroups().value().size(), static_cast<long long>(model->totalDuplicates.value()),
                    static_cast<unsigned long long>(model->totalWastedBytes.value()));
        std::printf("scan and publication: %.1f s, %zu main-executor turns, longest turn %.1f ms (limit 50 ms)\n",
                    total, turns, longestTurn * 1000);
        if (auto log = LogManager::shared().logPath()) {
            std::ifstream in(*log);
            std::string line, published;
            while (std::getline(in, line)) {
                if (line.find("publishScanResults: UI published") != std::string::npos)
                    published = line;
            }
            std::printf("%s\n", published.c_str());
        }
        model.reset();
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();
    }
    std::filesystem::remove(databaseFile);
    std::filesystem::remove(databaseFile.string() + "-wal");
    std::filesystem::remove(databaseFile.string() + "-shm");
    return 0;
}
