// The application's main thread while the window opens over a large library
// and the recorded sets load, and the time to the painted window over that
// library against an empty one:
//
//   app_launch_stall_bench [database file] [rounds]
//
// The database (default /var/tmp/geminor-app-launch-bench.sqlite) is made on
// first use from the model benchmarks' seeded generator: 100,000 sets of
// three copies and 700,000 files without a copy, 1,000,000 processed files
// in all. The empty library is a database made for the run in a temporary
// folder. Each launch runs in a process of its own, so that neither finds
// the other's caches warm: over the empty library, then over the large one,
// `rounds` times (default 3). Printed: each launch's figures, then the
// median time from start to window painted over each library and their
// ratio (limit 1.2: the window must not wait for anything that grows with
// the library).
//
// One launch: a probe thread asks the Qt event loop for a reply every 5 ms
// and records the longest wait for one, from the moment the window is open
// (made and painted) until the sets are published and the scan cache, which
// fills after them, is ready; the main executor reports its longest item,
// and events longer than 30 ms are named. The same probe over an idle loop
// first gives the machine's floor. Printed: start to database open, to
// window made, to window painted, to sets published, to the scan cache
// ready, the figures and the floor with the load average.

#include <QApplication>
#include <QMainWindow>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include "EventLoopProbe.h"
#include "ModelDataGenerator.h"
#include "app/ContentView.h"
#include "app/MainExecutorBinding.h"
#include "app/WindowManager.h"
#include "model/GeminorModel.h"
#include "platform/HeapSettings.h"
#include "platform/MainExecutor.h"
#include "platform/Subprocess.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRoot = "/srv/library";

constexpr const char* kLaunchOption = "--launch";
constexpr const char* kPaintedLine = "start to window painted: ";

// A library as an earlier launch left it: `fill` writes its rows, and the
// one-time step of a first launch has run, so that each measured launch is
// an ordinary one.
void makeDatabase(const std::filesystem::path& file, bool fill)
{
    DatabaseUpdateDebouncer notice;
    ProcessedFilesDatabase database(file, 5000, notice);
    if (fill) {
        std::printf("making %s (1,000,000 files, 100,000 sets)...\n", file.c_str());
        std::fflush(stdout);
        if (!bench::writeLibrary(database, kRoot))
            std::fprintf(stderr, "the database could not be written\n");
    }
    (void)database.carryForwardSmallFileHashes();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs one launch over `file` in a process of its own, passing its output
// through indented; its time from start to window painted, none when it
// failed.
std::optional<double> launchInItsOwnProcess(const std::filesystem::path& self, const std::filesystem::path& file,
                                            const char* library)
{
    std::printf("--- launch over %s\n", library);
    std::fflush(stdout);
    const auto result = platform::runProcess({self.string(), kLaunchOption, file.string()});
    std::optional<double> painted;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        std::printf("  %s\n", line.c_str());
        if (line.starts_with(kPaintedLine))
            painted = std::strtod(line.c_str() + std::string_view(kPaintedLine).size(), nullptr);
    }
    if (!result.succeeded()) {
        std::printf("  the launch failed (status %d): %s%s\n", result.exitStatus, result.failure.c_str(),
                    result.errorOutput.c_str());
        return std::nullopt;
    }
    return painted;
}

// The launches over the empty and the large library, and their comparison.
int compareLibraries(const std::filesystem::path& file, int rounds)
{
    if (!std::filesystem::exists(file))
        makeDatabase(file, true);
    std::string folderName = (std::filesystem::temp_directory_path() / "geminor-launch-bench-XXXXXX").string();
    if (::mkdtemp(folderName.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folderName;
    const auto empty = folder / "empty.sqlite";
    makeDatabase(empty, false);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");

    std::vector<double> paintedEmpty;
    std::vector<double> paintedLarge;
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
        const auto overEmpty = launchInItsOwnProcess(self, empty, "the empty library");
        const auto overLarge = launchInItsOwnProcess(self, file, "the library of 1,000,000 paths");
        failed = !overEmpty || !overLarge;
        if (!failed) {
            paintedEmpty.push_back(*overEmpty);
            paintedLarge.push_back(*overLarge);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (failed)
        return 1;

    const double emptyMedian = median(paintedEmpty);
    const double largeMedian = median(paintedLarge);
    std::printf("\nstart to window painted, median of %d launches each:\n", rounds);
    std::printf("  empty library: %.3f s\n", emptyMedian);
    std::printf("  library of 1,000,000 paths: %.3f s\n", largeMedian);
    std::printf("  ratio: %.2f (limit 1.2)\n", emptyMedian > 0 ? largeMedian / emptyMedian : 0.0);
    for (int round = 0; round < rounds; ++round)
        std::printf("  round %d: %.3f s empty, %.3f s large\n", round + 1, paintedEmpty[static_cast<std::size_t>(round)],
                    paintedLarge[static_cast<std::size_t>(round)]);
    bench::printLoadAverage();
    return 0;
}

// One launch over `file`, with its figures.
int launch(int argc, char** argv, const std::filesystem::path& file)
{
    platform::useScanHeapSettings();  // as the application does
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string root = bench::libraryRoot(file, kRoot);

    bench::TimedApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    app::MainExecutorBinding binding;

    std::atomic<std::int64_t> longestItemNs{0};
    platform::MainExecutor::shared().setRunTimeObserver([&](platform::MainExecutor::Clock::duration took) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
        if (ns > longestItemNs)
            longestItemNs = ns;
    });

    // The probe: a request every 5 ms, answered by the event loop. First,
    // for five seconds, over an idle loop: the machine's floor at its present
    // load. Then from the moment the window is open (made and painted once)
    // until the sets are published; making the window is timed on its own.
    enum Phase { floor, starting, open };
    std::atomic<int> phase{floor};
    std::atomic<bool> probing{true};
    std::atomic<std::int64_t> floorStallNs{0};
    std::atomic<std::int64_t> longestStallNs{0};
    // The GUI thread's time on a CPU within the longest stall, read from the
    // probe through that thread's CPU clock.
    clockid_t guiClock{};
    pthread_getcpuclockid(pthread_self(), &guiClock);
    const auto guiCpuNs = [guiClock] {
        timespec now{};
        clock_gettime(guiClock, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    std::int64_t longestStallCpuNs = 0;
    std::thread probe([&] {
        while (probing) {
            const int sentIn = phase;
            const auto cpuBefore = guiCpuNs();
            const auto sent = Clock::now();
            std::atomic<bool> answered{false};
            QMetaObject::invokeMethod(qApp, [&answered] { answered = true; }, Qt::QueuedConnection);
            while (!answered && probing)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
            auto& longest = sentIn == floor ? floorStallNs : longestStallNs;
            if (sentIn != starting && phase == sentIn && waited > longest) {
                longest = waited;
                if (sentIn == open)
                    longestStallCpuNs = guiCpuNs() - cpuBefore;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The loop waits for events as the application's does; a loop of
    // processEvents calls would spin a CPU of its own.
    QEventLoop loop;
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    phase = starting;

    // The program opens (and checks) its database before the window exists;
    // that is part of the start, not a stall of a shown window.
    const auto start = Clock::now();
    const auto cpuAtStart = guiCpuNs();
    DatabaseUpdateDebouncer notice;
    ProcessedFilesDatabase database(file, 5000, notice);
    const double opened = std::chrono::duration<double>(Clock::now() - start).count();

    std::shared_ptr<GeminorModel> model;
    auto cache = std::make_shared<ScanCache>();
    auto& windows = app::WindowManager::shared();
    windows.makeServices = [&] {
        app::ContentView::Services services;
        services.database = &database;
        services.makeModel = [&](ProcessedFilesDatabase& db) {
            auto made = GeminorModel::create(db, cache, AppSettings::Preferences{});
            made->sourceRootPaths = {root};
            made->loadAtLaunch(true, {});
            model = made;
            return made;
        };
        return services;
    };

    double shown = 0;
    double painted = 0;
    double paintedCpu = 0;
    double published = 0;
    std::atomic<double> cacheReady{0};
    std::thread cacheProbe;
    QMetaObject::invokeMethod(qApp, [&] {
        windows.showMainWindow();
        shown = std::chrono::duration<double>(Clock::now() - start).count();
        // Queued behind the first expose and paint.
        QMetaObject::invokeMethod(qApp, [&] {
            windows.mainWindow()->repaint();
            painted = std::chrono::duration<double>(Clock::now() - start).count();
            paintedCpu = static_cast<double>(guiCpuNs() - cpuAtStart) / 1e9;
            phase = open;
            application.reporting = true;
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        // An empty library has no set to list once its load is published.
        if (model && !model->isLoadingResults.value() &&
            (!model->filteredGroups.value().empty() || model->duplicateSetsTotal.value() == 0) &&
            !model->isFiltering.value()) {
            if (published == 0) {
                published = std::chrono::duration<double>(Clock::now() - start).count();
                // A cache call answers once the fill is done, as a scan's would.
                cacheProbe = std::thread([&] {
                    (void)cache->assetIDForPath(root + "/none");
                    cacheReady = std::chrono::duration<double>(Clock::now() - start).count();
                });
            }
            if (cacheReady > 0) {
                check.stop();
                // What the publication leaves for the next moments (old lists released).
                QTimer::singleShot(500, &loop, &QEventLoop::quit);
            }
        } else if (std::chrono::duration<double>(Clock::now() - start).count() > 600) {
            loop.quit();
        }
    });
    check.start(10);
    loop.exec();
    probing = false;
    probe.join();
    if (cacheProbe.joinable())
        cacheProbe.join();

    std::printf("sets listed: %zu\n", model ? model->filteredGroups.value().size() : 0);
    std::printf("start to database open: %.3f s\n", opened);
    std::printf("start to window shown: %.3f s (window made)\n", shown);
    std::printf("%s%.3f s\n", kPaintedLine, painted);
    // What the window cost the GUI thread itself: the rest of the time to
    // the painted window it waited for a CPU (or for something else).
    std::printf("GUI thread on a CPU, start to window painted: %.3f s\n", paintedCpu);
    std::printf("start to sets published: %.3f s\n", published);
    std::printf("start to scan cache ready: %.3f s\n", cacheReady.load());
    std::printf("longest event-loop stall, window open to scan cache ready: %.1f ms (limit 100 ms); in it the GUI "
                "thread ran %.1f ms, the rest it waited for a CPU\n",
                static_cast<double>(longestStallNs.load()) / 1e6, static_cast<double>(longestStallCpuNs) / 1e6);
    std::printf("longest main-executor item: %.1f ms\n", static_cast<double>(longestItemNs.load()) / 1e6);
    std::printf("floor: longest stall of an idle event loop on this machine: %.1f ms\n",
                static_cast<double>(floorStallNs.load()) / 1e6);
    bench::printLoadAverage();
    windows.resetForTesting();
    return published > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string_view(argv[1]) == kLaunchOption)
        return launch(argc, argv, argv[2]);
    const std::filesystem::path file = argc > 1 ? argv[1] : "/var/tmp/geminor-app-launch-bench.sqlite";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    return compareLibraries(file, rounds);
}
