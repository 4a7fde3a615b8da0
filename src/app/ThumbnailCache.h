#pragma once

// The thumbnails the main window shows, in one process-wide memory cache
// keyed by path, in front of a generator that decodes images off the main
// thread. One generation per path runs at a time however many views ask;
// every answer reaches its requester on the main thread.

#include <QImage>
#include <QPixmap>
#include <QSize>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace geminor::platform {
class SerialQueue;
}

namespace geminor::app {

class ThumbnailCache {
public:
    // A null pixmap means "no thumbnail": the file is not an image, is gone,
    // or could not be decoded within the limits.
    using Completion = std::function<void(const QPixmap&)>;
    // Makes the image of `path` fitted into `pixelSize`; a null image when it
    // cannot. Runs on the generation queue, never on the main thread.
    using Generator = std::function<QImage(const std::string& path, QSize pixelSize)>;

    static constexpr int countLimit = 1000;
    static constexpr std::int64_t costLimit = 100LL * 1024 * 1024;
    // The key ignores the size: whatever is generated first must still look
    // sharp in the largest view (the detail pane's header).
    static constexpr int minimumGeneratedSide = 128;
    // Outside files: refuse to decode anything larger than this many pixels,
    // and never let Qt allocate more than the allocation limit for one image.
    static constexpr std::int64_t pixelCap = 40'000'000;
    static constexpr int allocationLimitMB = 256;

    static ThumbnailCache& shared();

    // `generator` empty: the real one (`generateImage`).
    explicit ThumbnailCache(Generator generator = {});
    ~ThumbnailCache();
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    // Main thread. A cached image answers at once, before this returns;
    // otherwise `completion` runs later on the main thread with the image or
    // a null pixmap, after the completions of earlier requests for the path.
    // `size` is in device-independent pixels; the key is the path alone.
    void requestThumbnail(const std::string& path, QSize size, Completion completion);

    // The cached image of `path`, if any; main thread.
    std::optional<QPixmap> cachedImage(const std::string& path) const;

    // Empties the memory cache. Generations in flight still answer their
    // waiters, but what they made is not stored: it belongs to older results.
    void clear();

    std::size_t count() const;
    std::int64_t totalCost() const;
    // Generations started since the cache was made; for tests and benchmarks.
    std::int64_t generationCount() const;

    // The real generator: QImageReader over the file's content (never its
    // name), with the pixel cap and allocation limit, oriented and scaled to
    // fit. Any thread.
    static QImage generateImage(const std::string& path, QSize pixelSize);

private:
    struct Entry {
        std::string path;
        QPixmap image;
        std::int64_t cost = 0;
    };
    struct State {
        mutable std::mutex mutex;
        std::list<Entry> entries;  // most recently used first
        std::unordered_map<std::string, std::list<Entry>::iterator> index;
        std::int64_t cost = 0;
        std::unordered_map<std::string, std::vector<Completion>> waiters;
        std::uint64_t clears = 0;
        std::int64_t generations = 0;
        Generator generator;

        void store(const std::string& path, const QPixmap& image, std::int64_t cost);
        void evict();
    };

    static void finish(const std::weak_ptr<State>& weak, const std::string& path, const QImage& image,
                       std::int64_t cost, std::uint64_t clearsAtStart);

    std::shared_ptr<State> state_;
    std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace geminor::app
