#pragma once

#include <QImage>
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Presenters.h"
#include "app/Views/ElidedLabel.h"

class QPlainTextEdit;
class QStackedLayout;
class QToolButton;

namespace geminor::app {

class EmptyStateWidget;

// What one file or folder looks like, read off the main thread.
struct PreviewContent {
    enum class Kind { image, text, icon };
    Kind kind = Kind::icon;
    QImage image;
    QString text;
    QString mimeName;  // for the icon
    bool isFolder = false;
};

// The file shown in the preview panel, by its type: an image fitted to the
// view, the start of a text, anything else (or a folder) as the large icon of
// its type with its name. Nothing plays. Everything is read and decoded on a
// worker; the view is updated in place. Main thread.
class PreviewWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 textLimit = 64 * 1024;

    explicit PreviewWidget(QWidget* parent = nullptr);
    ~PreviewWidget() override;

    void setPath(const std::string& path);
    const std::string& path() const { return path_; }
    PreviewContent::Kind kind() const { return content_.kind; }
    bool isLoading() const { return loading_; }
    QString text() const;
    const QImage& image() const { return content_.image; }

    // Reads and decodes `path` within the limits; any thread.
    static PreviewContent load(const std::string& path);

signals:
    void loaded();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void show(PreviewContent content);

    std::string path_;
    PreviewContent content_;
    bool loading_ = false;
    QPlainTextEdit* textView_ = nullptr;
    std::shared_ptr<std::uint64_t> request_;
};

// The right-hand panel: "No Preview" without a file; else a header with the
// item's icon and name and its two buttons, the preview, and a footer with
// its folder and size. Main thread.
class PreviewPanel : public QWidget {
    Q_OBJECT
public:
    // A stat that has not answered by then leaves the size out: a hung mount
    // never holds the panel.
    static constexpr int sizeDeadlineMilliseconds = 2000;

    PreviewPanel(Presenters presenters, QWidget* parent = nullptr);
    ~PreviewPanel() override;

    // The item shown (a file-system path); none shows "No Preview".
    void setPath(const std::optional<std::string>& path);

    EmptyStateWidget* emptyState() const { return empty_; }
    PreviewWidget* preview() const { return preview_; }
    QString nameText() const;
    QString folderText() const;
    QString sizeText() const;
    bool isShowingEmptyState() const;
    // True once the size has arrived or its time is up.
    bool sizeSettled() const { return sizeSettled_; }
    QToolButton* revealButton() const { return reveal_; }
    QToolButton* openButton() const { return open_; }

    // Looks at the shown item again, off the main thread: a file cleaned or
    // moved away since is let go of (fileVanished).
    void recheck();

signals:
    // The shown item is no longer there; the owner decides what shows next.
    void fileVanished(const QString& path);

private:
    void stat(const std::string& path);

    Presenters presenters_;
    std::optional<std::string> path_;
    QStackedLayout* stack_ = nullptr;
    EmptyStateWidget* empty_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* icon_ = nullptr;
    ElidedLabel* name_ = nullptr;
    QToolButton* reveal_ = nullptr;
    QToolButton* open_ = nullptr;
    PreviewWidget* preview_ = nullptr;
    ElidedLabel* folder_ = nullptr;
    QLabel* size_ = nullptr;
    bool sizeSettled_ = true;
    std::shared_ptr<std::uint64_t> statRequest_;
};

}  // namespace geminor::app
