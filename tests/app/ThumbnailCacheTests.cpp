/*
 * Drives the thumbnail cache first with scripted generators, then with the real one over files on
 * disk. Requests go to the cache on the test's thread, and waitFor lets pending answers arrive
 * before the checks run. The scripted tests cover joining, hits, failures, eviction and clearing;
 * the later ones cover scaling, unreadable files and a view whose path changes while it loads. The
 * view works on the process-wide shared cache, so its test clears that cache at both ends.
 */
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AppTestSupport.h"
#include "app/ThumbnailCache.h"
#include "app/Views/ThumbnailView.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using app::ThumbnailCache;

QImage solid(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    // A QImage made from a size starts with uninitialised pixels, so it has to be filled before
    // use.
    image.fill(colour);
    return image;
}

// A generator whose answers the test scripts: it counts its calls, can be
// held until released, and fails for paths it is told to.
struct FakeGenerator {
    // Guards held and failing while the generator function runs, and is the lock that released
    // waits on.
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    // Atomic because the tests read it without taking the mutex.
    std::atomic<int> calls{0};
    std::set<std::string> failing;

    ThumbnailCache::Generator function()
    {
        // The function captures this, so the generator has to outlive the cache. Each test
        // declares it first, and reverse destruction order then ends the cache before it.
        return [this](const std::string& path, QSize pixels) {
            // Counted before the wait, so a test can see that a generation has started while it is
            // still held.
            ++calls;
            std::unique_lock lock(mutex);
            // The predicate is checked before sleeping, so a call made when nothing is held passes
            // straight through, and a spurious wakeup goes back to waiting.
            released.wait(lock, [this] { return !held; });
            if (failing.count(path))
                return QImage();
            return solid(pixels, Qt::red);
        };
    }
    void hold()
    {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        // Wakes all the calls waiting on the hold, after the lock is dropped so that they can take
        // it at once.
        released.notify_all();
    }
};

TEST(ThumbnailCacheTests, JoinsRequestsForOnePathAndAnswersThemInOrderOnTheMainThread)
{
    FakeGenerator generator;
    // Holding the first generation keeps it unfinished while the other 99 requests arrive, so they
    // have something to join.
    generator.hold();
    ThumbnailCache cache(generator.function());
    std::vector<int> answered;
    bool offMain = false;
    const auto mainThread = QThread::currentThread();
    for (int index = 0; index < 100; ++index) {
        cache.requestThumbnail("/photos/a.jpg", QSize(48, 48), [&, index](const QPixmap& image) {
            // One flag gathers two failures, an answer on another thread and a null image. Once
            // set it stays set, so a single bad answer among the 100 is enough to fail the check
            // below.
            offMain = offMain || QThread::currentThread() != mainThread || image.isNull();
            answered.push_back(index);
        });
    }
    EXPECT_TRUE(answered.empty());
    generator.release();
    ASSERT_TRUE(waitFor([&] { return answered.size() == 100; }));
    EXPECT_EQ(generator.calls.load(), 1);
    EXPECT_EQ(cache.generationCount(), 1);
    EXPECT_FALSE(offMain);
    for (int index = 0; index < 100; ++index)
        EXPECT_EQ(answered[std::size_t(index)], index);
}

TEST(ThumbnailCacheTests, AHitAnswersBeforeTheRequestReturnsWhateverTheSize)
{
    FakeGenerator generator;
    ThumbnailCache cache(generator.function());
    bool first = false;
    cache.requestThumbnail("/a.png", QSize(96, 96), [&](const QPixmap&) { first = true; });
    ASSERT_TRUE(waitFor([&] { return first; }));
    QPixmap answer;
    // There is no wait after this request, so the check below passes only if the callback ran
    // inside the call. The size differs from the first request's 96, which shows that the path
    // alone decides a hit.
    cache.requestThumbnail("/a.png", QSize(128, 128), [&](const QPixmap& image) { answer = image; });
    EXPECT_FALSE(answer.isNull()) << "a cached image answers at once";
    EXPECT_EQ(generator.calls.load(), 1);
    // Generated at no less than 128 on a side, so the header's view is sharp.
    EXPECT_GE(answer.width(), 128);
}

TEST(ThumbnailCacheTests, AFailureIsNotCachedAndTheNextRequestTriesAgain)
{
    FakeGenerator generator;
    generator.failing.insert("/broken.jpg");
    ThumbnailCache cache(generator.function());
    // Empty means not answered yet, false means answered with a null image, and true means
    // answered with a real one.
    std::optional<bool> gotImage;
    cache.requestThumbnail("/broken.jpg", QSize(48, 48), [&](const QPixmap& image) { gotImage = !image.isNull(); });
    ASSERT_TRUE(waitFor([&] { return gotImage.has_value(); }));
    EXPECT_FALSE(*gotImage);
    EXPECT_FALSE(cache.cachedImage("/broken.jpg"));

    // The first request has been answered by now, so its generation is no longer reading this set.
    generator.failing.clear();
    // Without the reset the next wait would see the old answer and end at once.
    gotImage.reset();
    cache.requestThumbnail("/broken.jpg", QSize(48, 48), [&](const QPixmap& image) { gotImage = !image.isNull(); });
    ASSERT_TRUE(waitFor([&] { return gotImage.has_value(); }));
    EXPECT_TRUE(*gotImage);
    EXPECT_EQ(generator.calls.load(), 2);
}

TEST(ThumbnailCacheTests, EvictsTheLeastRecentlyUsedByCountAndByCost)
{
    // Tiny images so that the count limit, not the cost, is what bites.
    ThumbnailCache byCount([](const std::string&, QSize) { return solid(QSize(2, 2), Qt::blue); });
    int answered = 0;
    // The bound is inclusive, so this stores one entry more than the limit. With a limit of 1000
    // the paths run from /n/0 to /n/1000, and /n/0 is the one pushed out.
    for (int index = 0; index <= ThumbnailCache::countLimit; ++index)
        byCount.requestThumbnail("/n/" + std::to_string(index), QSize(1, 1), [&](const QPixmap&) { ++answered; });
    ASSERT_TRUE(waitFor([&] { return answered == ThumbnailCache::countLimit + 1; }, geminor::testing::kPatience));
    EXPECT_EQ(byCount.count(), std::size_t(ThumbnailCache::countLimit));
    EXPECT_FALSE(byCount.cachedImage("/n/0")) << "the oldest goes first";
    EXPECT_TRUE(byCount.cachedImage("/n/1000"));

    // 2800 × 2800 × 4 units each: three fit in 100 MiB, a fourth does not.
    ThumbnailCache byCost([](const std::string&, QSize) { return solid(QSize(2, 2), Qt::blue); });
    answered = 0;
    for (const char* path : {"/c/1", "/c/2", "/c/3"})
        byCost.requestThumbnail(path, QSize(2800, 2800), [&](const QPixmap&) { ++answered; });
    ASSERT_TRUE(waitFor([&] { return answered == 3; }));
    // The generator returns 2 × 2 images, yet the cost comes from the 2800 × 2800 requested:
    // 31,360,000 each and 94,080,000 for three. A fourth would make 125,440,000, above the
    // 104,857,600 in 100 MiB.
    EXPECT_EQ(byCost.totalCost(), 3LL * 2800 * 2800 * 4);
    // The lookup itself counts as a use. It moves /c/1 behind /c/2 and /c/3 in the eviction order,
    // so the fourth image pushes out /c/2.
    ASSERT_TRUE(byCost.cachedImage("/c/1"));  // now the most recently used
    byCost.requestThumbnail("/c/4", QSize(2800, 2800), [&](const QPixmap&) { ++answered; });
    ASSERT_TRUE(waitFor([&] { return answered == 4; }));
    EXPECT_LE(byCost.totalCost(), ThumbnailCache::costLimit);
    EXPECT_TRUE(byCost.cachedImage("/c/1"));
    EXPECT_FALSE(byCost.cachedImage("/c/2"));
    EXPECT_TRUE(byCost.cachedImage("/c/4"));
}

TEST(ThumbnailCacheTests, AClearDuringAGenerationDeliversTheImageButDoesNotStoreIt)
{
    FakeGenerator generator;
    generator.hold();
    ThumbnailCache cache(generator.function());
    QPixmap answer;
    bool done = false;
    cache.requestThumbnail("/old.jpg", QSize(48, 48), [&](const QPixmap& image) {
        answer = image;
        done = true;
    });
    // The clear has to fall inside the generation, so wait until the generator has been entered.
    // It stays held there until the release.
    ASSERT_TRUE(waitFor([&] { return generator.calls.load() == 1; }));
    cache.clear();
    generator.release();
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(answer.isNull());
    EXPECT_FALSE(cache.cachedImage("/old.jpg"));
    EXPECT_EQ(cache.count(), 0u);
}

// --- The real generator over files on disk ---

void saveImage(const std::string& path, QSize size, QColor colour, const char* format)
{
    ASSERT_TRUE(solid(size, colour).save(QString::fromStdString(path), format)) << path;
}

// The checksum PNG puts at the end of each chunk, worked out bit by bit without a table. The
// register starts as all ones and is inverted at the end.
std::uint32_t crc32(const QByteArray& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char byte : bytes) {
        crc ^= std::uint8_t(byte);
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is mixed in just when the bit shifted out was 1.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void appendBigEndian(QByteArray& bytes, std::uint32_t value)
{
    // Highest byte first, as PNG stores its integers: 60000 is 0x0000EA60 and becomes 00 00 EA 60.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((value >> shift) & 0xFF));
}

// Writes length, type, data and checksum. The length counts the data alone, while the checksum
// covers the type and the data, so the two are joined before it is computed.
void appendChunk(QByteArray& png, const char* type, const QByteArray& data)
{
    appendBigEndian(png, std::uint32_t(data.size()));
    QByteArray body = QByteArray(type) + data;
    png.append(body);
    appendBigEndian(png, crc32(body));
}

// A valid PNG header declaring 60000 × 60000 pixels, with almost no data.
QByteArray hugeDeclaredPNG()
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    appendBigEndian(header, 60000);
    appendBigEndian(header, 60000);
    // These five bytes complete the 13-byte header: 8 bits per channel, RGBA colour, then the
    // compression, filter and interlace methods. At 4 bytes a pixel, the declared size would
    // decode to 14.4 GB.
    header.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));
    appendChunk(png, "IHDR", header);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    appendChunk(png, "IDAT", QByteArray("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    appendChunk(png, "IEND", {});
    return png;
}

TEST(ThumbnailCacheTests, TheRealGeneratorFitsImagesAndRefusesHostileFiles)
{
    geminor::testing::TempFolder folder("geminor-thumbs");
    saveImage(folder / "wide.png", QSize(400, 100), Qt::green, "PNG");
    saveImage(folder / "photo.jpg", QSize(300, 300), Qt::blue, "JPEG");
    {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        solid(QSize(640, 480), Qt::yellow).save(&buffer, "JPEG");
        geminor::testing::writeFile(folder / "truncated.jpg", jpeg.left(jpeg.size() / 3).toStdString());
    }
    geminor::testing::writeFile(folder / "huge.png", hugeDeclaredPNG().toStdString());
    geminor::testing::writeFile(folder / "empty.jpg", "");
    geminor::testing::writeFile(folder / "notes.png", "just some text, not an image\n");

    struct Case {
        const char* name;
        bool image;
        QSize size;
    };
    const Case cases[] = {
        {"wide.png", true, QSize(128, 32)},
        {"photo.jpg", true, QSize(128, 128)},
        {"huge.png", false, {}},
        {"empty.jpg", false, {}},
        {"notes.png", false, {}},
        {"missing.jpg", false, {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const QImage image = ThumbnailCache::generateImage(folder / entry.name, QSize(128, 128));
        EXPECT_EQ(!image.isNull(), entry.image);
        if (entry.image) {
            EXPECT_EQ(image.size(), entry.size);
        }
    }
    // A truncated JPEG may give a partial image or none; it must not crash
    // and must stay within the requested size.
    const QImage partial = ThumbnailCache::generateImage(folder / "truncated.jpg", QSize(128, 128));
    // A null image has width 0, so this holds for both permitted outcomes.
    EXPECT_LE(partial.width(), 128);

    // Through the cache: the hostile files answer none to every requester.
    ThumbnailCache cache;
    int answered = 0;
    int images = 0;
    for (const char* name : {"huge.png", "empty.jpg", "notes.png", "photo.jpg"}) {
        for (int twice = 0; twice < 2; ++twice)
            cache.requestThumbnail(folder / name, QSize(96, 96), [&](const QPixmap& image) {
                ++answered;
                images += image.isNull() ? 0 : 1;
            });
    }
    ASSERT_TRUE(waitFor([&] { return answered == 8; }));
    EXPECT_EQ(images, 2);
    // Four names asked for twice give eight answers from four generations, so the second request
    // joins the first even when the file turns out unreadable. Only photo.jpg yields images, one
    // for each of its two requests.
    EXPECT_EQ(cache.generationCount(), 4);
}

TEST(ThumbnailCacheTests, AViewGivenANewPathDropsTheOldResult)
{
    geminor::testing::TempFolder folder("geminor-thumbs");
    saveImage(folder / "red.png", QSize(64, 64), Qt::red, "PNG");
    saveImage(folder / "blue.png", QSize(64, 64), Qt::blue, "PNG");
    // Other tests share this cache. A red.png already stored would show at once, and the loading
    // check below would fail.
    ThumbnailCache::shared().clear();

    app::ThumbnailView view(QSize(48, 48));
    view.setPath(folder / "red.png");
    EXPECT_TRUE(view.isLoading());
    view.setPath(folder / "blue.png");
    ASSERT_TRUE(waitFor([&] { return !view.isLoading(); }));
    ASSERT_TRUE(view.hasImage());
    // Both generations have answered by now; the view kept the blue one.
    ASSERT_TRUE(waitFor([&] { return ThumbnailCache::shared().cachedImage(folder / "red.png").has_value(); }));
    // Gives a late red answer time to reach the view before its pixels are examined.
    settle();
    view.show();
    const QImage shown = view.grab().toImage();
    EXPECT_EQ(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)), QColor(Qt::blue));

    // A cached image shows at the first paint, with no loading state.
    app::ThumbnailView again(QSize(64, 64));
    again.setPath(folder / "red.png");
    EXPECT_FALSE(again.isLoading());
    EXPECT_TRUE(again.hasImage());

    // A file that is not an image ends in its type's icon.
    geminor::testing::writeFile(folder / "notes.TXT", "text");
    app::ThumbnailView icon(QSize(48, 48));
    icon.setPath(folder / "notes.TXT");
    ASSERT_TRUE(waitFor([&] { return !icon.isLoading(); }));
    EXPECT_FALSE(icon.hasImage());
    ThumbnailCache::shared().clear();
}

}  // namespace
}  // namespace geminor::test
