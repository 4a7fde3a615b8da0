// The detail pane and the thumbnails, offscreen:
//  - opening the pane (set, layout, first paint) on a set of 10,000 copies
//    against one of 10; the list paints only the rows in view, so the ratio
//    should stay near 1;
//  - 1,000 JPEGs through the real thumbnail generator (per image), and 100
//    requests for one file at once (one generation).
// Usage: QT_QPA_PLATFORM=offscreen detail_thumbnail_bench [work folder]

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLinearGradient>
#include <QListView>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "app/MainExecutorBinding.h"
#include "app/ThumbnailCache.h"
#include "app/Views/DetailPane.h"
#include "app/WindowState.h"
#include "model/GeminorModel.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

namespace {

// Builds the set in memory only: the paths are made up and no file is written for them. The first
// copy is the primary. `copies` must be at least 1, because the first path is read after the loop.
DuplicateGroup setOfSize(std::size_t copies)
{
    std::vector<DuplicatePath> paths;
    paths.reserve(copies);
    for (std::size_t index = 0; index < copies; ++index) {
        DuplicatePath copy;
        copy.id = CopyID::make();
        // The remainder spreads the copies over 97 folders, while the index in the name keeps each
        // path unique: index 100 gives "/bench/folder3/copy 100.jpg".
        copy.path = "/bench/folder" + std::to_string(index % 97) + "/copy " + std::to_string(index) + ".jpg";
        copy.fileSize = 3'000'000;
        copy.isPrimary = index == 0;
        paths.push_back(std::move(copy));
    }
    // Copied out before the call, since the order in which arguments are evaluated is unspecified
    // and the vector could already be moved from.
    std::string primary = paths.front().path;
    return makeDuplicateGroup("BENCH" + std::to_string(copies), "copy.jpg", std::move(primary), std::move(paths));
}

// Median of `rounds` openings of the pane on `group`, in microseconds.
double openPane(app::DetailPane& pane, const DuplicateGroup& group, const DuplicateGroup& other, int rounds)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        // Going to the other set first makes each round a real change of set. Events this leaves
        // behind are processed before the timer starts, so they do not count towards the opening.
        pane.setGroup(&other);
        QCoreApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        pane.setGroup(&group);
        // `repaint` paints at once, which brings the paint inside the timed span; `update` would
        // only queue it.
        pane.copiesList()->viewport()->repaint();
        pane.repaint();
        times.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    // With 31 rounds this takes index 15 of the sorted times. `rounds` must be at least 1.
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Keeps the calling thread's events running while it waits, so callbacks delivered through them
// can make `done` true. The condition is tested before the deadline; false means that the time ran
// out.
bool waitUntil(const std::function<bool()>& done, double seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > qint64(seconds * 1000))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    app::MainExecutorBinding binding;
    const std::filesystem::path work =
        argc > 1 ? std::filesystem::path(argv[1])
                 : std::filesystem::temp_directory_path() / ("geminor-detail-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    int status = 0;
    {
        // This block ends before the work folder is removed, so the database is closed by then.
        // Locals go in reverse order: the pane before the state it was given a pointer to, the
        // database before its notice.
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(work / "bench.sqlite", 5000, notice);
        auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), AppSettings::Preferences{});
        app::WindowState state;
        app::DetailPane::Context context;
        context.model = model;
        context.state = &state;
        app::DetailPane pane(std::move(context));
        pane.resize(900, 600);
        pane.show();

        const auto small = setOfSize(10);
        const auto large = setOfSize(10'000);
        const auto other = setOfSize(3);
        openPane(pane, small, other, 5);  // warm up fonts and icons
        const double smallTime = openPane(pane, small, other, 31);
        const double largeTime = openPane(pane, large, other, 31);
        std::printf("detail pane open (median of 31): 10 copies %.0f us, 10,000 copies %.0f us, ratio %.2f (target <= 2)\n",
                    smallTime, largeTime, largeTime / smallTime);
        // Times of 400 us and 900 us give 2.25 and fail the run; the thumbnail times further down
        // are only printed.
        if (largeTime / smallTime > 2.0)
            status = 1;

        // 1,000 JPEGs of 1600 x 1200 through the real generator.
        const auto images = work / "jpegs";
        std::filesystem::create_directories(images);
        std::vector<std::string> files;
        QImage picture(1600, 1200, QImage::Format_RGB32);
        for (int index = 0; index < 1000; ++index) {
            QPainter painter(&picture);
            QLinearGradient gradient(0, 0, 1600, 1200);
            // Both hues stay within 0 to 359: index 400 gives 40 and 280. The pictures repeat
            // every 360 files, but the paths differ.
            gradient.setColorAt(0, QColor::fromHsv(index % 360, 200, 240));
            gradient.setColorAt(1, QColor::fromHsv((index * 7) % 360, 180, 90));
            painter.fillRect(picture.rect(), gradient);
            // Ended by hand so that drawing is finished before the image is saved; the painter
            // itself lives until the end of the iteration.
            painter.end();
            const auto file = (images / ("photo-" + std::to_string(index) + ".jpg")).string();
            picture.save(QString::fromStdString(file), "JPEG", 85);
            files.push_back(file);
        }
        app::ThumbnailCache cache;
        int answered = 0;
        int withImage = 0;
        QElapsedTimer timer;
        timer.start();
        for (const auto& file : files)
            cache.requestThumbnail(file, QSize(96, 96), [&](const QPixmap& image) {
                ++answered;
                // An empty image still counts as an answer, so a file without a thumbnail does not
                // hold up the wait.
                withImage += image.isNull() ? 0 : 1;
            });
        waitUntil([&] { return answered == int(files.size()); }, 600);
        const double total = double(timer.nsecsElapsed()) / 1e6;
        std::printf("thumbnails: 1,000 JPEGs 1600x1200 in %.0f ms, %.2f ms per image, %d with an image, %lld generations\n",
                    total, total / 1000.0, withImage, static_cast<long long>(cache.generationCount()));

        // The first file was already requested at this size, so the cache is emptied to make it
        // generate again.
        cache.clear();
        const auto before = cache.generationCount();
        // The count stands at 1,000 after a full first part, and the wait below tests for exactly
        // 100.
        answered = 0;
        for (int index = 0; index < 100; ++index)
            cache.requestThumbnail(files.front(), QSize(96, 96), [&](const QPixmap&) { ++answered; });
        waitUntil([&] { return answered == 100; }, 60);
        const auto generations = cache.generationCount() - before;
        std::printf("100 concurrent requests for one file: %lld generation(s), %d answers\n",
                    static_cast<long long>(generations), answered);
        if (generations != 1 || answered != 100)
            status = 1;
    }
    // A folder named on the command line is kept. The error code keeps a failed removal from
    // throwing or changing the status.
    std::error_code ignored;
    if (argc <= 1)
        std::filesystem::remove_all(work, ignored);
    return status;
}
