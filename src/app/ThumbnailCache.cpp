/*
 * Serves thumbnails from a least-recently-used memory cache and generates missing ones on a
 * background queue. A request is answered from the cache or joins the waiters for its path; the
 * first waiter starts the generation, and its image is posted to the main thread, where finish
 * makes the pixmap, stores it and answers the whole group. One mutex guards the cache and the
 * waiters. Background work holds that state weakly, so it ends without an answer once the cache is
 * gone.
 */
#include "app/ThumbnailCache.h"

#include <QFile>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>

#include <algorithm>
#include <cmath>

#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

namespace geminor::app {

ThumbnailCache& ThumbnailCache::shared()
{
    static ThumbnailCache cache;
    // Pixmaps belong to the application: they go before it does.
    static const bool clearedAtExit = [] {
        qAddPostRoutine([] { ThumbnailCache::shared().clear(); });
        return true;
    }();
    (void)clearedAtExit;
    return cache;
}

ThumbnailCache::ThumbnailCache(Generator generator)
    : state_(std::make_shared<State>()),
      queue_(std::make_unique<platform::SerialQueue>("app.norvale.geminor.thumbnailcache"))
{
    state_->generator = generator ? std::move(generator) : Generator(&ThumbnailCache::generateImage);
}

// The queue runs what it holds before it goes; those generations find no
// state to answer and end quietly.
ThumbnailCache::~ThumbnailCache()
{
    state_.reset();
    queue_.reset();
}

void ThumbnailCache::requestThumbnail(const std::string& path, QSize size, Completion completion)
{
    if (auto cached = cachedImage(path)) {
        completion(*cached);
        return;
    }
    // Charged from the requested size at four bytes a pixel: 64 by 64 costs 16384. A negative side
    // counts as zero.
    const std::int64_t cost = std::int64_t(std::max(0, size.width())) * std::max(0, size.height()) * 4;
    std::uint64_t clears = 0;
    {
        std::lock_guard lock(state_->mutex);
        // The insert tells the first requester from the rest: of three requests for one path in
        // flight, one starts a generation and two just append their completion.
        auto [waiting, added] = state_->waiters.try_emplace(path);
        waiting->second.push_back(std::move(completion));
        if (!added)
            return;
        // Read under the same lock that registers the waiter; finish compares it to learn whether
        // clear() ran in between.
        clears = state_->clears;
        ++state_->generations;
    }
    const qreal scale = qApp != nullptr ? qApp->devicePixelRatio() : 2.0;
    // Each side is raised to the minimum before scaling: a 40 by 200 view at ratio 2 asks for 256
    // by 400 pixels.
    const QSize pixels(int(std::ceil(std::max(size.width(), minimumGeneratedSide) * scale)),
                       int(std::ceil(std::max(size.height(), minimumGeneratedSide) * scale)));
    std::weak_ptr<State> weak = state_;
    Generator generator = state_->generator;
    queue_->async([weak, generator, path, pixels, cost, clears] {
        // Spares the decode when the cache has gone while this job was queued.
        if (weak.expired())
            return;
        QImage image = generator(path, pixels);
        platform::MainExecutor::shared().post(
            [weak, path, image = std::move(image), cost, clears] { finish(weak, path, image, cost, clears); });
    });
}

// Main thread: pixmaps are made and stored only here.
void ThumbnailCache::finish(const std::weak_ptr<State>& weak, const std::string& path, const QImage& image,
                            std::int64_t cost, std::uint64_t clearsAtStart)
{
    auto state = weak.lock();
    if (!state)
        return;
    QPixmap pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
    // Moved out under the lock but called after it: a completion may request another thumbnail,
    // which takes the same non-recursive mutex.
    std::vector<Completion> completions;
    {
        std::lock_guard lock(state->mutex);
        // A failure is not stored, so a later request tries the file again. If the counter was 3
        // at the start and is 4 now, the pixmap still goes to its waiters but stays out of the
        // cleared cache.
        if (!pixmap.isNull() && state->clears == clearsAtStart)
            state->store(path, pixmap, cost);
        if (auto found = state->waiters.find(path); found != state->waiters.end()) {
            completions = std::move(found->second);
            state->waiters.erase(found);
        }
    }
    for (auto& completion : completions)
        completion(pixmap);
}

std::optional<QPixmap> ThumbnailCache::cachedImage(const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto found = state_->index.find(path);
    if (found == state_->index.end())
        return std::nullopt;
    // Moves the entry to the front as the most recently used. A splice keeps list iterators valid,
    // so the index needs no update.
    state_->entries.splice(state_->entries.begin(), state_->entries, found->second);
    return found->second->image;
}

void ThumbnailCache::clear()
{
    std::lock_guard lock(state_->mutex);
    ++state_->clears;
    state_->entries.clear();
    state_->index.clear();
    state_->cost = 0;
}

std::size_t ThumbnailCache::count() const
{
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

std::int64_t ThumbnailCache::totalCost() const
{
    std::lock_guard lock(state_->mutex);
    return state_->cost;
}

std::int64_t ThumbnailCache::generationCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->generations;
}

void ThumbnailCache::State::store(const std::string& path, const QPixmap& image, std::int64_t entryCost)
{
    // A path has one entry; the old one's cost is taken off first, or the total would count both.
    if (auto found = index.find(path); found != index.end()) {
        cost -= found->second->cost;
        entries.erase(found->second);
        index.erase(found);
    }
    entries.push_front(Entry{path, image, entryCost});
    index.emplace(path, entries.begin());
    cost += entryCost;
    // Runs after the insert, so a single entry dearer than the whole cost limit pushes out the
    // others and then itself.
    evict();
}

void ThumbnailCache::State::evict()
{
    // The oldest entries go first until both limits hold: the 1001st entry drops the one at the
    // back. The index is erased before the node, since the key is read from it.
    while (!entries.empty() && (entries.size() > std::size_t(countLimit) || cost > costLimit)) {
        cost -= entries.back().cost;
        index.erase(entries.back().path);
        entries.pop_back();
    }
}

// Works out the target size before decoding, so that large files need not be held in full. A 4000
// by 10 strip fitted into 256 by 256 would come to height 0, so each side is kept at one pixel or
// more.
QImage ThumbnailCache::generateImage(const std::string& path, QSize pixelSize)
{
    // Process-wide in Qt; every decoder of outside files wants the same bound.
    static const bool limited = [] {
        QImageReader::setAllocationLimit(allocationLimitMB);
        return true;
    }();
    (void)limited;
    QImageReader reader(QFile::decodeName(QByteArray::fromStdString(path)));
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        return {};
    // The size is asked for before any pixels are decoded. An unknown size is refused, as the cap
    // could not be checked; 8000 by 5000 is exactly the cap and passes. The product is taken in 64
    // bits to avoid overflow.
    const QSize declared = reader.size();
    if (!declared.isValid() || std::int64_t(declared.width()) * declared.height() > pixelCap)
        return {};
    // Fitted, never enlarged.
    const QSize fitted = declared.width() <= pixelSize.width() && declared.height() <= pixelSize.height()
                             ? declared
                             : declared.scaled(pixelSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    // Decoders that scale while reading (JPEG) then never hold the full image.
    if (reader.supportsOption(QImageIOHandler::ScaledSize) &&
        !reader.transformation().testFlag(QImageIOHandler::TransformationRotate90))
        reader.setScaledSize(fitted);
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // Catches images that were not scaled while reading, among them those turned by 90 degrees,
    // whose sides swap when the orientation is applied.
    if (image.width() > pixelSize.width() || image.height() > pixelSize.height())
        image = image.scaled(pixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace geminor::app
