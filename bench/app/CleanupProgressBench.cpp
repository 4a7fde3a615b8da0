// The main window, offscreen, while a cleanup of 10,000 copies runs with its
// progress card over the list:
//
//   QT_QPA_PLATFORM=offscreen cleanup_progress_bench <new folder> [sets] [copies per set]
//
// Writes 1,000 sets of 11 small identical files (one kept, ten copies) into
// the folder, scans it through the window's model, then cleans every copy in
// symbolic-link mode (nothing goes to the user's Trash). A 5 ms timer on the
// GUI thread measures the longest stall of the event loop from the start of
// the cleanup until the model has published its end, and names events longer
// than 30 ms; also the card's redraws, the wall time and the same timer over
// an idle loop first, the machine's floor at its present load. The database is
// a fresh file in /tmp; the folder is removed at the end.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "BenchWindow.h"
#include "EventLoopProbe.h"
#include "app/ContentView.h"
#include "app/MainExecutorBinding.h"
#include "app/Views/ListStatusOverlay.h"
#include "app/Views/MainToolbar.h"
#include "app/WindowManager.h"
#include "model/GeminorModel.h"
#include "scan/database/DatabaseUpdateDebouncer.h"

using namespace geminor;

namespace {

void writeTree(const std::filesystem::path& root, int sets, int copies)
{
    std::mt19937_64 random(20261215);
    std::string bytes(4096, '\0');
    for (int set = 0; set < sets; ++set) {
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        const auto folder = root / ("set-" + std::to_string(set));
        std::filesystem::create_directories(folder);
        for (int copy = 0; copy <= copies; ++copy)
            std::ofstream(folder / ("copy-" + std::to_string(copy) + ".bin"), std::ios::binary) << bytes;
    }
}

// Every copy of every set that is not its primary, as the batch cleanup plans it.
CleanupSummary everyCopy(const GeminorModel& model)
{
    CleanupSummary summary;
    for (const auto& group : model.duplicateGroups().value()) {
        if (!group.primaryPath)
            continue;
        for (const auto& copy : group.paths) {
            if (copy.isPrimary || copy.isClone)
                continue;
            summary.filesToProcess.push_back({copy.path, group.id, *group.primaryPath, copy.fileSize});
            summary.totalBytes += copy.fileSize;
        }
    }
    return summary;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <new folder> [sets] [copies per set]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = std::filesystem::absolute(argv[1]).lexically_normal();
    if (std::filesystem::exists(root)) {
        std::fprintf(stderr, "%s exists: give a new folder\n", root.c_str());
        return 2;
    }
    const int sets = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int copies = argc > 3 ? std::atoi(argv[3]) : 10;
    bench::TimedApplication application(argc, argv);
    app::MainExecutorBinding binding;
    writeTree(root, sets, copies);
    const double floor = bench::idleLoopFloor(5);
    const auto databaseFile = std::filesystem::temp_directory_path() /
                              ("geminor-cleanup-progress-bench-" + std::to_string(::getpid()) + ".sqlite");
    int status = 0;
    {
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(databaseFile, 5000, notice);
        auto& windows = app::WindowManager::shared();
        auto* view = &bench::showWindowOver(database, root.string());
        auto& model = view->model();
        auto* overlay = view->listStatusOverlay();

        QElapsedTimer wall;
        bench::StallMeter meter;
        bool cleaning = false;
        bool cardSeen = false;
        int barValues = 0;
        int lastBarValue = -1;
        std::size_t copiesCleaned = 0;
        QTimer probe;
        probe.setInterval(5);
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            meter.tick();
            if (overlay->current() == overlay->cleanupCard() && overlay->isVisible()) {
                cardSeen = true;
                if (overlay->cleanupBar()->value() != lastBarValue) {
                    lastBarValue = overlay->cleanupBar()->value();
                    ++barValues;
                }
            }
            // The window takes the report for its "Cleanup Complete" alert; the run's end is enough here.
            if (cleaning && !model.isCleaningUp.value()) {
                probe.stop();
                application.reporting = false;
                application.quit();
            }
        });
        // The scan first, once the new source folder is ready (as the Scan
        // button waits for it), then, once its results are listed, the cleanup.
        bool scanRequested = false;
        QTimer listed;
        listed.setInterval(50);
        QObject::connect(&listed, &QTimer::timeout, [&] {
            if (!scanRequested) {
                if (view->toolbar()->scanAction()->isEnabled()) {
                    view->toolbar()->scanAction()->trigger();
                    scanRequested = true;
                }
                return;
            }
            if (model.isScanning.value() || model.isLoadingResults.value() || model.isFiltering.value() ||
                model.filteredGroups.value().empty())
                return;
            listed.stop();
            auto summary = everyCopy(model);
            copiesCleaned = summary.filesToProcess.size();
            std::printf("scanned: %zu sets, %zu copies to clean\n", model.duplicateGroups().value().size(),
                        copiesCleaned);
            wall.start();
            meter.start();
            application.reporting = true;
            probe.start();
            model.performCleanup(AppSettings::CleanupMode::symlink, std::nullopt, std::move(summary), false);
            cleaning = model.isCleaningUp.value();
            if (!cleaning) {
                std::fprintf(stderr, "the cleanup did not start\n");
                application.exit(1);
            }
        });
        listed.start();
        status = application.exec();
        const double seconds = static_cast<double>(wall.elapsed()) / 1000.0;
        std::size_t links = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            links += entry.is_symlink() ? 1 : 0;
        std::printf("cleanup of %zu copies: %.1f s wall, %zu replaced by links, longest GUI-thread stall %lld ms "
                    "(limit 100 ms), progress card %s, %d bar positions drawn\n",
                    copiesCleaned, seconds, links,
                    static_cast<long long>(meter.longestStall), cardSeen ? "shown" : "NOT shown", barValues);
        bench::printStallContext(meter, floor);
        windows.resetForTesting();
    }
    bench::removeDatabaseFiles(databaseFile);
    std::filesystem::remove_all(root);
    return status;
}
