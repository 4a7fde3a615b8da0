// Folders mode of the main window, offscreen:
//
//   QT_QPA_PLATFORM=offscreen folders_mode_bench outline [groups]
//   QT_QPA_PLATFORM=offscreen folders_mode_bench scan <tree root>
//
// "outline" hands the outline of identical folders generated groups (50,000
// by default, every tenth with a nested group), expands 1,000 of them (and
// their nested groups), then times the first load, a reload on a new
// version, and each header click (every column, both directions) with the
// expanded groups restored, plus the first paint.
//
// "scan" opens the window in Folders mode (small groups shown) and scans the
// tree made by bench/scan's scan_tree_generator from the Scan button; a 5 ms
// timer on the GUI thread measures the longest stall of the event loop from
// the click until the scan's folder groups are listed, and names events
// longer than 30 ms; also the floor over an idle loop. The database is a
// fresh file in /tmp, removed at the end.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "BenchWindow.h"
#include "EventLoopProbe.h"
#include "app/ContentView.h"
#include "app/MainExecutorBinding.h"
#include "app/Views/DuplicateFoldersOutline.h"
#include "app/Views/FoldersView.h"
#include "app/Views/MainToolbar.h"
#include "app/WindowManager.h"
#include "model/GeminorModel.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

namespace {

double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

std::vector<DuplicateFolderGroup> generatedGroups(int count)
{
    std::mt19937_64 random(42);
    std::vector<DuplicateFolderGroup> groups;
    groups.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        DuplicateFolderGroup group;
        group.id = "group-" + std::to_string(i);
        const auto name = "Folder " + std::to_string(random() % 5000);
        const int copies = 2 + static_cast<int>(random() % 3);
        for (int copy = 0; copy < copies; ++copy)
            group.folders.push_back("/home/user/Copy " + std::to_string(copy) + "/Projects/" + std::to_string(i) + "/" + name);
        group.fileCount = static_cast<std::int64_t>(1 + random() % 2000);
        group.size = 1000 + random() % 5'000'000'000ULL;
        group.reclaimable = group.size * static_cast<std::uint64_t>(copies - 1);
        if (i % 10 == 0) {
            DuplicateFolderGroup nested;
            nested.id = group.id + "-nested";
            for (const auto& folder : group.folders)
                nested.folders.push_back(folder + "/Sub");
            nested.fileCount = group.fileCount / 2;
            nested.size = group.size / 2;
            nested.reclaimable = group.reclaimable / 2;
            group.children.push_back(std::move(nested));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

int runOutline(int count)
{
    const auto groups = generatedGroups(count);
    app::DuplicateFoldersOutlineView outline;
    outline.resize(1000, 700);
    outline.show();
    QApplication::processEvents();
    const double first = millisecondsOf([&] { outline.update(groups, 1, {}); });
    const double paint = millisecondsOf([&] { outline.grab(); });
    // 1,000 groups open, every tenth of them with its nested group open too.
    auto& rows = outline.outlineModel();
    for (int row = 0; row < std::min(1000, rows.rowCount()); ++row) {
        const auto index = rows.index(row * std::max(1, rows.rowCount() / 1000), 0);
        outline.expand(index);
        const auto* node = rows.node(index);
        if (!node->group->children.empty())
            outline.expand(rows.index(static_cast<int>(node->group->folders.size()), 0, index));
    }
    const double reload = millisecondsOf([&] { outline.update(groups, 2, {}); });
    std::printf("outline of %d groups: first load %.1f ms, first paint %.1f ms, reload on a new version with "
                "expanded groups restored %.1f ms\n",
                count, first, paint, reload);
    auto* header = outline.header();
    for (int section = 0; section < app::kOutlineColumnCount; ++section) {
        for (auto order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            const double click = millisecondsOf([&] {
                header->setSortIndicator(section, order);
                outline.grab();
            });
            std::printf("  header %-11s %-10s sort, reload, expansion restore and paint: %.1f ms\n",
                        std::string(app::outlineColumnIdentifier(static_cast<app::OutlineColumn>(section))).c_str(),
                        order == Qt::AscendingOrder ? "ascending" : "descending", click);
        }
    }
    return 0;
}

int runScan(bench::TimedApplication& application, const char* tree)
{
    const double floor = bench::idleLoopFloor(5);
    const std::string root = std::filesystem::absolute(tree).lexically_normal().string();
    const auto databaseFile =
        std::filesystem::temp_directory_path() / ("geminor-folders-bench-" + std::to_string(::getpid()) + ".sqlite");
    int status = 0;
    {
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(databaseFile, 5000, notice);
        auto* view = &bench::showWindowOver(database, root);
        auto& model = view->model();
        model.setShowsSmallFolderGroups(true);
        model.setShowsDuplicateFolders(true);

        QElapsedTimer wall;
        bench::StallMeter meter;
        bool started = false;
        std::int64_t versionAtStart = 0;
        QTimer probe;
        probe.setInterval(5);
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            meter.tick();
            // Done once the scan's results are in and their folder groups listed.
            if (started && !model.isScanning.value() && !model.isLoadingResults.value() &&
                !model.isFiltering.value() && !model.isFindingDuplicateFolders.value() &&
                model.visibleFolderGroupsVersion.value() != versionAtStart && !model.filteredGroups.value().empty()) {
                probe.stop();
                application.reporting = false;
                application.quit();
            }
        });
        QTimer::singleShot(1000, [&] {
            versionAtStart = model.visibleFolderGroupsVersion.value();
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
        std::printf("folders-mode scan: %.1f s wall, longest GUI-thread stall %lld ms (limit 100 ms), %zu sets, "
                    "%zu top-level folder groups listed (%d rows in the outline)\n",
                    static_cast<double>(wall.elapsed()) / 1000.0, static_cast<long long>(meter.longestStall),
                    model.filteredGroups.value().size(), model.visibleFolderGroups.value().size(),
                    view->foldersModeView()->outline()->outlineModel().rowCount());
        bench::printStallContext(meter, floor);
        app::WindowManager::shared().resetForTesting();
    }
    bench::removeDatabaseFiles(databaseFile);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool outline = argc >= 2 && std::strcmp(argv[1], "outline") == 0;
    const bool scan = argc >= 3 && std::strcmp(argv[1], "scan") == 0;
    if (!outline && !scan) {
        std::fprintf(stderr, "usage: %s outline [groups] | scan <tree root>\n", argv[0]);
        return 2;
    }
    bench::TimedApplication application(argc, argv);
    app::MainExecutorBinding binding;
    if (outline)
        return runOutline(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 50'000);
    return runScan(application, argv[2]);
}
