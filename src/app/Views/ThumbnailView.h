#pragma once

#include <QPixmap>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QPainter;

namespace geminor::app {

class BusyIndicator;

// The state of one thumbnail on screen: the path it shows, the image once
// known, and whether a request is in flight. A new path starts again from
// nothing, and a late answer for an older path is dropped. Main thread.
class ThumbnailLoader {
public:
    // `changed` runs whenever the image or the loading state changes.
    explicit ThumbnailLoader(std::function<void()> changed);

    // Shows `path` (requested at `requestSize`); the same path again does nothing.
    void setPath(const std::string& path, QSize requestSize);
    const std::string& path() const { return path_; }
    const QPixmap& image() const { return image_; }
    bool isLoading() const { return loading_; }

    // Image fitted and clipped to the frame's rounded rectangle; the busy
    // ring while loading; else the icon of the path's file type.
    void paint(QPainter& painter, const QRect& frame, const QPalette& palette) const;

private:
    std::function<void()> changed_;
    std::string path_;
    QPixmap image_;
    bool loading_ = false;
    // Replaced at every new path, so answers for an older one find theirs gone.
    std::shared_ptr<int> current_;
};

// One file's thumbnail at a fixed size, through the shared thumbnail cache.
class ThumbnailView : public QWidget {
    Q_OBJECT
public:
    ThumbnailView(QSize size, QWidget* parent = nullptr);

    void setPath(const std::string& path);
    const std::string& path() const { return loader_.path(); }
    bool hasImage() const { return !loader_.image().isNull(); }
    bool isLoading() const { return loader_.isLoading(); }
    QSize sizeHint() const override { return size_; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();

    QSize size_;
    ThumbnailLoader loader_;
    BusyIndicator* busy_ = nullptr;
};

// The icon of the file type a name's lower-cased extension names, by name only.
QIcon iconForFileName(const std::string& path);

}  // namespace geminor::app
