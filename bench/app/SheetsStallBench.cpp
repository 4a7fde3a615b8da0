// The main window, offscreen, scanning a tree made by bench/scan's
// scan_tree_generator while the asset record sheet opens and closes 50 times
// and the activity log, holding 10,000 events, 10 times:
//
//   QT_QPA_PLATFORM=offscreen sheets_stall_bench <tree root>
//
// A 10 ms timer on the GUI thread measures the longest stall of the event
// loop (the gap between two ticks beyond the interval) while the sheets come
// and go, and the time each sheet takes from opening to showing its content.
// The asset record reads go through the database's queue behind the scan's
// batches. The database is a fresh file in /tmp, removed at the end.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchWindow.h"
#include "app/ContentView.h"
#include "app/MainExecutorBinding.h"
#include "app/Views/ActivityLogView.h"
#include "app/Views/AssetRecordSheet.h"
#include "app/Views/MainToolbar.h"
#include "app/WindowManager.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

namespace {

constexpr int kAssetRecordRounds = 50;
constexpr int kActivityRounds = 10;
constexpr int kActivityEvents = 10'000;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tree root>\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    app::MainExecutorBinding binding;
    const std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
    const auto databaseFile =
        std::filesystem::temp_directory_path() / ("geminor-sheets-bench-" + std::to_string(::getpid()) + ".sqlite");
    for (int index = 0; index < kActivityEvents; ++index) {
        LogManager::shared().logActivity(index % 7 == 0 ? UIActivityType::processingFailed : UIActivityType::scanCompleted,
                                         root + "/file-" + std::to_string(index));
    }
    int status = 0;
    {
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(databaseFile, 5000, notice);
        auto& windows = app::WindowManager::shared();
        auto* view = &bench::showWindowOver(database, root);
        auto& model = view->model();

        // Asset ids recorded so far, read off the main thread once the scan has
        // written some; an id not yet there takes the same path through the queue.
        std::vector<std::string> ids;
        std::atomic<bool> idsReady{false};
        std::thread reader;

        QElapsedTimer sinceTick;
        qint64 longestStall = 0;
        QTimer probe;
        probe.setInterval(10);
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (sinceTick.isValid())
                longestStall = std::max(longestStall, sinceTick.elapsed() - 10);
            sinceTick.restart();
        });

        int assetRounds = 0;
        int activityRounds = 0;
        qint64 longestRecordWait = 0;
        qint64 longestActivityOpen = 0;
        int roundsDuringScan = 0;
        app::AssetRecordSheet* record = nullptr;
        app::ActivityLogView* activity = nullptr;
        QElapsedTimer opened;
        QTimer driver;
        driver.setInterval(20);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (model.isScanning.value())
                ++roundsDuringScan;
            if (record) {
                if (record->phase() == app::AssetRecordSheet::Phase::loading)
                    return;
                longestRecordWait = std::max(longestRecordWait, opened.elapsed());
                record->close();
                record = nullptr;
                ++assetRounds;
                return;
            }
            if (activity) {
                longestActivityOpen = std::max(longestActivityOpen, opened.elapsed());
                activity->close();
                activity = nullptr;
                ++activityRounds;
                return;
            }
            if (assetRounds < kAssetRecordRounds) {
                const std::string id = idsReady && !ids.empty() ? ids[static_cast<std::size_t>(assetRounds) % ids.size()]
                                                                : "NOT-YET-RECORDED";
                opened.start();
                record = new app::AssetRecordSheet(id, database, view->window());
                record->setAttribute(Qt::WA_DeleteOnClose);
                record->open();
                return;
            }
            if (activityRounds < kActivityRounds) {
                opened.start();
                activity = new app::ActivityLogView({}, view->window());
                activity->setAttribute(Qt::WA_DeleteOnClose);
                activity->open();
                return;
            }
            driver.stop();
            probe.stop();
            application.quit();
        });
        // The sheets start a few seconds into the scan, once batches flow.
        QTimer::singleShot(1000, [&] {
            view->toolbar()->scanAction()->trigger();
            if (!model.isScanning.value()) {
                std::fprintf(stderr, "the scan did not start\n");
                application.exit(1);
                return;
            }
            reader = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                for (const auto& row : database.duplicateRows())
                    ids.push_back(row.assetID);
                idsReady = true;
            });
            QTimer::singleShot(4000, [&] {
                sinceTick.start();
                probe.start();
                driver.start();
            });
        });
        status = application.exec();
        if (reader.joinable())
            reader.join();
        std::printf("sheets during a scan: %d asset records, %d activity logs of %d events; longest GUI-thread "
                    "stall %lld ms (limit 100 ms); longest record wait %lld ms, longest activity open %lld ms; "
                    "%d of the driver's turns during the scan, %zu ids known\n",
                    assetRounds, activityRounds, kActivityEvents, static_cast<long long>(longestStall),
                    static_cast<long long>(longestRecordWait), static_cast<long long>(longestActivityOpen),
                    roundsDuringScan, ids.size());
        model.requestStop();
        while (model.isScanning.value())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        windows.resetForTesting();
    }
    bench::removeDatabaseFiles(databaseFile);
    return status;
}
