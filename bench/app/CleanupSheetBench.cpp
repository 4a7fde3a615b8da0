// The cleanup confirmation sheet over summaries of 10,000, 100,000 and
// 1,000,000 files, offscreen:
//
//   QT_QPA_PLATFORM=offscreen cleanup_sheet_bench [files …]
//
// For each size: opens the sheet over a 1000 × 700 window, expands it, and
// measures the time from the click to the first paint of the filled table,
// the longest stall of the GUI thread (a 5 ms timer) from the opening until
// the sheet is closed and gone, and the process's peak resident memory after
// it. First the same timer over an idle loop, the machine's floor at its
// present load.

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTableView>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "EventLoopProbe.h"
#include "app/MainExecutorBinding.h"
#include "app/Views/CleanupConfirmSheet.h"

using namespace geminor;

namespace {

// Files spread over 1,000 folders, each kept against a copy elsewhere.
std::shared_ptr<const CleanupSummary> summaryOf(int files)
{
    auto summary = std::make_shared<CleanupSummary>();
    summary->filesToProcess.reserve(static_cast<std::size_t>(files));
    for (int index = 0; index < files; ++index) {
        const std::string folder = "/srv/archive/2024/folder-" + std::to_string(index % 1000);
        const std::string name = "IMG_" + std::to_string(100000 + index) + ".HEIC";
        summary->filesToProcess.push_back(
            {folder + "/" + name, "set-" + std::to_string(index), "/srv/photos/originals/" + name, 2'400'000});
        summary->totalBytes += 2'400'000;
    }
    return summary;
}

double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs the loop until `done` holds, checking every millisecond.
template <typename Done> void runUntil(Done done)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    loop.exec();
}

// Notes the first paint of a widget once `ready` holds.
class PaintWatch : public QObject {
public:
    std::function<bool()> ready;
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && ready && ready())
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    bench::TimedApplication application(argc, argv);
    app::MainExecutorBinding binding;
    std::vector<int> sizes;
    for (int index = 1; index < argc; ++index)
        sizes.push_back(std::atoi(argv[index]));
    if (sizes.empty())
        sizes = {10'000, 100'000, 1'000'000};

    bench::printLoadAverage();
    std::printf("idle loop floor: %.1f ms\n", bench::idleLoopFloor(2));

    QWidget window;
    window.resize(1000, 700);
    window.show();

    for (const int files : sizes) {
        auto summary = summaryOf(files);
        const double before = peakMegabytes();

        bench::StallMeter meter;
        QTimer probe;
        probe.setInterval(static_cast<int>(meter.interval));
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] { meter.tick(); });

        app::CleanupConfirmSheet::Inputs inputs;
        inputs.title = QStringLiteral("Clean Up Duplicates?");
        inputs.message = QStringLiteral("Move to Trash: %1 duplicate file(s).").arg(files);
        inputs.summary = summary;
        inputs.actionLabel = QStringLiteral("Move to Trash");
        app::CleanupConfirmSheet::Services services;
        services.windowToFit = [&window] { return &window; };

        application.reporting = true;
        meter.start();
        probe.start();
        QPointer<app::CleanupConfirmSheet> sheet = new app::CleanupConfirmSheet(inputs, services, &window);
        sheet->open();
        runUntil([&] { return sheet->isVisible(); });

        PaintWatch watch;
        watch.ready = [&] { return sheet->rows() != nullptr; };
        sheet->table()->viewport()->installEventFilter(&watch);
        QElapsedTimer toPaint;
        toPaint.start();
        sheet->toggle()->click();
        runUntil([&] { return watch.painted; });
        const qint64 paintedAfter = toPaint.elapsed();

        // Closed from inside the loop, whose deferred deletions then run in it.
        QTimer::singleShot(0, sheet, [&] { sheet->close(); });
        runUntil([&] { return sheet.isNull(); });
        // A while longer: whatever the close left to the loop runs under the probe.
        QElapsedTimer tail;
        tail.start();
        runUntil([&] { return tail.elapsed() > 300; });
        probe.stop();
        application.reporting = false;

        std::printf("%9d files: table painted %6lld ms after the click   longest stall %5lld ms "
                    "(%.0f ms on a CPU)   peak memory %.0f MB (%.0f MB before the sheet)\n",
                    files, static_cast<long long>(paintedAfter), static_cast<long long>(meter.longestStall),
                    meter.longestStallCpu, peakMegabytes(), before);
    }
    return 0;
}
