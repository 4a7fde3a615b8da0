// The main window, offscreen, scanning a tree made by bench/scan's
// scan_tree_generator from its toolbar's Scan button:
//
//   QT_QPA_PLATFORM=offscreen window_scan_bench <tree root> [--with-selection]
//
// With --with-selection, the first folder of the tree is scanned first,
// unmeasured, its largest set selected and previewed, and the other folders
// added; the measured scan then runs with the table, the detail pane and the
// preview showing.
//
// A 5 ms timer on the GUI thread measures the longest stall of the event loop
// (the gap between two ticks beyond the interval) from the click until the
// results are listed, and names events longer than 30 ms; also the status
// bar's redraws per second, the wall time, and the same timer's longest gap
// over an idle loop first, the machine's floor at its present load. The
// database is a fresh file in /tmp, removed at the end.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "EventLoopProbe.h"
#include "BenchWindow.h"
#include "app/ContentView.h"
#include "app/MainExecutorBinding.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/StatusBar.h"
#include "app/WindowManager.h"
#include "foundation/FileServices.h"
#include "model/GeminorModel.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tree root> [--with-selection]\n", argv[0]);
        return 2;
    }
    bench::TimedApplication application(argc, argv);
    app::MainExecutorBinding binding;
    const double floor = bench::idleLoopFloor(5);
    const std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
    const auto databaseFile =
        std::filesystem::temp_directory_path() / ("geminor-window-scan-bench-" + std::to_string(::getpid()) + ".sqlite");
    int status = 0;
    {
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(databaseFile, 5000, notice);
        auto& windows = app::WindowManager::shared();
        const bool withSelection = argc > 2 && std::string(argv[2]) == "--with-selection";
        std::vector<std::string> folders;
        if (withSelection) {
            // The folders a scan of the tree enters: hidden folders and
            // packages are skipped and links never followed (nor asked about:
            // one that loops throws), so none of them can hold the set to select.
            for (const auto& entry : std::filesystem::directory_iterator(root)) {
                const std::string name = entry.path().filename().string();
                const auto dot = name.rfind('.');
                std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
                std::transform(extension.begin(), extension.end(), extension.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (entry.symlink_status().type() == std::filesystem::file_type::directory && name.front() != '.' &&
                    !FileServices::packageExtensions().contains(extension))
                    folders.push_back(entry.path().string());
            }
            std::sort(folders.begin(), folders.end());
            if (folders.size() < 2) {
                std::fprintf(stderr, "--with-selection needs a tree of at least two folders\n");
                return 2;
            }
        }
        auto* view = &bench::showWindowOver(database, withSelection ? folders.front() : root);
        auto& model = view->model();
        if (withSelection) {
            // The folders are scanned one after another, in byte order, until one
            // of them holds a set: a folder of only unique files has none to show.
            QEventLoop prescan;
            QTimer check;
            bool asked = false;
            std::size_t prescanned = 0;
            QObject::connect(&check, &QTimer::timeout, [&] {
                if (!asked && view->toolbar()->scanAction()->isEnabled()) {
                    asked = true;
                    view->toolbar()->scanAction()->trigger();
                    return;
                }
                if (!asked || model.isScanning.value() || model.isLoadingResults.value() || model.isFiltering.value())
                    return;
                if (!model.filteredGroups.value().empty() || ++prescanned == folders.size()) {
                    prescan.quit();
                    return;
                }
                model.addSourceFolder(folders[prescanned]);
                asked = false;
            });
            check.start(10);
            prescan.exec();
            if (model.filteredGroups.value().empty()) {
                std::fprintf(stderr, "--with-selection found no duplicate set in any folder of the tree\n");
                return 2;
            }
            if (prescanned + 1 >= folders.size()) {
                std::fprintf(stderr, "--with-selection needs a folder left to scan after the one holding a set\n");
                return 2;
            }
            const auto& first = *model.filteredGroups.value().front();
            view->state().selectedGroupID.set(first.id);
            view->state().previewPanelURL.set(
                QUrl::fromLocalFile(QString::fromStdString(first.paths.front().path)).toString(QUrl::FullyEncoded).toStdString());
            view->state().showPreviewPanel.set(true);
            for (std::size_t index = prescanned + 1; index < folders.size(); ++index)
                model.addSourceFolder(folders[index]);
            std::printf("selected a set of %zu copies from %s; %zu folders added\n", first.paths.size(),
                        folders[prescanned].c_str(), folders.size() - prescanned - 1);
        }

        QElapsedTimer wall;
        bench::StallMeter meter;
        bool started = false;
        std::uint64_t redrawsBefore = 0;
        QTimer probe;
        probe.setInterval(5);
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            meter.tick();
            // The results are listed once the scan's refresh and filter pass
            // have published them.
            if (started && !model.isScanning.value() && !model.isLoadingResults.value() &&
                !model.isFiltering.value() && !model.filteredGroups.value().empty()) {
                probe.stop();
                application.reporting = false;
                application.quit();
            }
        });
        // Wait for the launch load and the folder's checks to settle first.
        QTimer::singleShot(1000, [&] {
            redrawsBefore = view->statusBar()->redraws();
            wall.start();
            meter.start();
            application.reporting = true;
            probe.start();
            view->toolbar()->scanAction()->trigger();
            started = model.isScanning.value();
            if (!started) {
                std::fprintf(stderr, "the scan did not start\n");
                application.exit(1);
            }
        });
        status = application.exec();
        const double seconds = static_cast<double>(wall.elapsed()) / 1000.0;
        const auto redraws = view->statusBar()->redraws() - redrawsBefore;
        std::printf("window scan: %.1f s wall, longest GUI-thread stall %lld ms (limit 100 ms), "
                    "status bar %.1f redraws/s (%llu), %zu sets\n",
                    seconds, static_cast<long long>(meter.longestStall), static_cast<double>(redraws) / std::max(seconds, 0.001),
                    static_cast<unsigned long long>(redraws), model.filteredGroups.value().size());
        bench::printStallContext(meter, floor);
        windows.resetForTesting();
    }
    bench::removeDatabaseFiles(databaseFile);
    return status;
}
