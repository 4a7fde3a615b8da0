/*
 * Shows a file's thumbnail and reports clicks on it. The view hands a path to its loader, which
 * takes the image from the shared cache or asks for it, and calls back at each change; the view
 * then shows or hides its busy indicator and repaints. A file without an image is drawn as its
 * type's icon.
 */
#include "app/Views/ThumbnailView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <filesystem>

#include "app/ContentView.h"
#include "app/ThumbnailCache.h"
#include "app/Views/BusyIndicator.h"

namespace geminor::app {

// "photo.JPG" is looked up as "jpg" and "archive.tar.gz" as "gz"; a name without an extension, or
// one like ".bashrc", is looked up as an empty string.
QIcon iconForFileName(const std::string& path)
{
    auto extension = std::filesystem::path(path).extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    return ContentView::iconForExtension(QString::fromStdString(extension).toLower());
}

ThumbnailLoader::ThumbnailLoader(std::function<void()> changed) : changed_(std::move(changed)) {}

void ThumbnailLoader::setPath(const std::string& path, QSize requestSize)
{
    // path_ starts out empty, so current_ is tested too: a first call with an empty path must
    // still report its change.
    if (current_ && path == path_)
        return;
    path_ = path;
    image_ = QPixmap();
    loading_ = false;
    // Dropping the old token expires the weak pointers held by earlier requests. The same happens
    // when the loader is destroyed, so a late answer returns before it touches `this`.
    current_ = std::make_shared<int>(0);
    if (path.empty()) {
        changed_();
        return;
    }
    auto& cache = ThumbnailCache::shared();
    if (auto cached = cache.cachedImage(path)) {
        image_ = *cached;
        changed_();
        return;
    }
    // Set before the request, so that an answer has the last word however soon it comes.
    loading_ = true;
    std::weak_ptr<int> asked = current_;
    cache.requestThumbnail(path, requestSize, [this, asked](const QPixmap& image) {
        if (asked.expired())
            return;
        loading_ = false;
        // A null image also ends the loading, and paint then falls back to the file type's icon.
        image_ = image;
        changed_();
    });
    changed_();
}

void ThumbnailLoader::paint(QPainter& painter, const QRect& frame, const QPalette& palette) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!image_.isNull()) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(frame), 4, 4);
        painter.setClipPath(clip);
        // A 200 by 100 image in a 48 by 48 frame is drawn 48 by 24 and centred; an image smaller
        // than the frame is enlarged.
        const QSize fitted = image_.deviceIndependentSize().toSize().scaled(frame.size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(frame.center());
        painter.drawPixmap(target, image_);
    } else if (loading_) {
        const int side = std::min(16, std::min(frame.width(), frame.height()));
        QRectF ring(0, 0, side, side);
        ring.moveCenter(QRectF(frame).center());
        QColor colour = palette.color(QPalette::WindowText);
        colour.setAlphaF(0.4f);
        painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts angles in sixteenths of a degree: three quarters of a circle, starting at the
        // top.
        painter.drawArc(ring.adjusted(1, 1, -1, -1), 90 * 16, 270 * 16);
    } else {
        iconForFileName(path_).paint(&painter, frame);
    }
    painter.restore();
}

ThumbnailView::ThumbnailView(QSize size, QWidget* parent)
    : QWidget(parent), size_(size), loader_([this] { refresh(); })
{
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
    busy_ = new BusyIndicator(this);
    busy_->hide();
}

// Thumbnails are asked at twice the view's size: the header's 64 and the
// rows' 48 stay sharp on dense screens.
void ThumbnailView::setPath(const std::string& path) { loader_.setPath(path, size_ * 2); }

void ThumbnailView::refresh()
{
    const bool spinning = loader_.isLoading() && loader_.image().isNull();
    busy_->setVisible(spinning);
    if (spinning) {
        busy_->resize(busy_->sizeHint());
        busy_->move((width() - busy_->width()) / 2, (height() - busy_->height()) / 2);
    }
    update();
}

void ThumbnailView::paintEvent(QPaintEvent*)
{
    // The busy indicator is a child widget that draws itself; painting here too would put the
    // loader's own ring beneath it.
    if (loader_.isLoading() && loader_.image().isNull())
        return;
    QPainter painter(this);
    loader_.paint(painter, rect(), palette());
}

void ThumbnailView::mouseReleaseEvent(QMouseEvent* event)
{
    // A press that is dragged out of the view and released there is no click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    QWidget::mouseReleaseEvent(event);
}

}  // namespace geminor::app
