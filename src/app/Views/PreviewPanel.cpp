/*
 * Shows one file or folder with its name, content, folder and size, without touching the disk on
 * the main thread. PreviewPanel::setPath() fills the labels from the path's text alone, then
 * starts two independent jobs: PreviewWidget::setPath() loads the content and stat() asks for the
 * size. Each job runs on a detached thread and posts its answer back through the main executor.
 * The widget holds the one lasting strong pointer to its current request and the job a weak one,
 * so replacing or resetting the request makes a late answer expire.
 */
#include "app/Views/PreviewPanel.h"

#include <QFile>
#include <QHBoxLayout>
#include <QMimeDatabase>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "app/LocalFileURL.h"
#include "app/ThumbnailCache.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MainExecutor.h"

namespace geminor::app {

namespace {

// Paths are kept as raw bytes, as the system calls need them, and decoded from the file-name
// encoding only for Qt.
QString decoded(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// "/a/b" gives "/a", "/a" gives "/", and a path without a slash gives an empty string.
std::string parentFolder(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The icon of a MIME type by its names only: no file is read.
QIcon mimeIcon(const QString& mimeName, bool folder)
{
    if (folder)
        return QIcon::fromTheme(QStringLiteral("folder"));
    // Falls back from the type's own icon to its generic one, then to the plain binary icon, as a
    // theme need not have them all.
    const auto type = QMimeDatabase().mimeTypeForName(mimeName);
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("application-octet-stream"));
    return icon;
}

QString mimeNameOf(const std::string& path)
{
    // MatchExtension looks at the name alone, which is why the main thread may call this even for
    // a path on a hung mount.
    return QMimeDatabase().mimeTypeForFile(decoded(path), QMimeDatabase::MatchExtension).name();
}

// Runs `work` on a thread of its own, so a file on a hung mount holds only
// that thread; its answer reaches the main thread only while `request` is
// still the one asked.
void offMainThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace

// --- PreviewWidget ---

PreviewContent PreviewWidget::load(const std::string& path)
{
    // The kind starts as icon and changes only when an image or a text was really obtained, so
    // each failure below ends in the icon view.
    PreviewContent content;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        content.mimeName = mimeNameOf(path);
        return content;
    }
    if (S_ISDIR(status.st_mode)) {
        content.isFolder = true;
        content.mimeName = QStringLiteral("inode/directory");
        return content;
    }
    QFile file(decoded(path));
    QByteArray head;
    // Only regular files are opened: opening a FIFO, for one, could block until something writes
    // to it. The same first 64 KiB serve to detect the type and as the text shown.
    if (S_ISREG(status.st_mode) && file.open(QIODevice::ReadOnly))
        head = file.read(textLimit);
    const auto type = QMimeDatabase().mimeTypeForFileNameAndData(decoded(path), head);
    content.mimeName = type.name();
    if (type.name().startsWith(QStringLiteral("image/"))) {
        // Decoded from the path, not from head, which may hold just part of the image. A null
        // result leaves the icon of the image type.
        QImage image = ThumbnailCache::generateImage(path, QSize(2048, 2048));
        if (!image.isNull()) {
            content.kind = PreviewContent::Kind::image;
            content.image = std::move(image);
        }
        return content;
    }
    // inherits() also accepts types derived from text/plain, such as C++ source.
    if (type.inherits(QStringLiteral("text/plain"))) {
        content.kind = PreviewContent::Kind::text;
        content.text = QString::fromUtf8(head);  // invalid sequences become U+FFFD
    }
    return content;
}

PreviewWidget::PreviewWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("previewView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Only text uses this child widget; images and icons are painted by paintEvent() on the widget
    // itself, so the child stays hidden for them.
    textView_ = new QPlainTextEdit(this);
    textView_->setReadOnly(true);
    textView_->setFrameShape(QFrame::NoFrame);
    textView_->setFont(QFont(QStringLiteral("monospace")));
    textView_->hide();
    layout->addWidget(textView_);
}

PreviewWidget::~PreviewWidget() = default;

QString PreviewWidget::text() const { return textView_->toPlainText(); }

void PreviewWidget::setPath(const std::string& path)
{
    path_ = path;
    loading_ = true;
    // Drops the old content at once, so the previous image is not painted under the new path. The
    // type guessed from the name stands in until the worker answers.
    content_ = PreviewContent{};
    content_.mimeName = mimeNameOf(path);
    textView_->hide();
    update();
    // The number is never read; what counts is the pointer's lifetime. Assigning a new one frees
    // the old, which expires the weak pointers of earlier requests.
    request_ = std::make_shared<std::uint64_t>(0);
    std::weak_ptr<std::uint64_t> asked = request_;
    QPointer<PreviewWidget> self(this);
    offMainThread([asked, self, path] {
        PreviewContent content = load(path);
        platform::MainExecutor::shared().post([asked, self, content = std::move(content)]() mutable {
            // Tested here on the main thread, where the widget lives, so it cannot be destroyed
            // between the test and the call.
            if (asked.expired() || !self)
                return;
            self->show(std::move(content));
        });
    });
}

// This overload hides QWidget::show() for calls made through this class; the plain one needs its
// qualified name.
void PreviewWidget::show(PreviewContent content)
{
    loading_ = false;
    content_ = std::move(content);
    if (content_.kind == PreviewContent::Kind::text) {
        textView_->setPlainText(content_.text);
        textView_->show();
    } else {
        textView_->clear();
        textView_->hide();
    }
    update();
    // Emitted last, so that a listener already finds the new content and loading state.
    emit loaded();
}

void PreviewWidget::paintEvent(QPaintEvent*)
{
    if (content_.kind == PreviewContent::Kind::text)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect area = rect().adjusted(16, 16, -16, -16);
    if (content_.kind == PreviewContent::Kind::image) {
        // Fits the area but enlarges at most four times. In an 800 x 600 area, a 2000 x 1000 image
        // becomes 800 x 400, while a 10 x 10 one stops at 40 x 40.
        const QSize fitted = content_.image.size().scaled(area.size(), Qt::KeepAspectRatio)
                                 .boundedTo(content_.image.size().expandedTo(QSize(1, 1)) * 4);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(area.center());
        painter.drawImage(target, content_.image);
        return;
    }
    // Paints nothing while loading, so the icon does not flash up before an image or a text.
    if (loading_)
        return;
    // The large icon of the type, with the name under it.
    const int side = std::min(128, std::min(area.width(), area.height() - 40));
    // The side leaves 40 px of height for the name, and the centre moves up by half of that. An
    // area 100 high gives an icon of 60, one 300 high and wide enough the full 128.
    QRect icon(0, 0, side, side);
    icon.moveCenter(area.center() - QPoint(0, 20));
    mimeIcon(content_.mimeName, content_.isFolder).paint(&painter, icon);
    const QString name = decoded(std::filesystem::path(path_).filename().string());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect label(area.left(), icon.bottom() + 8, area.width(), fontMetrics().height());
    painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
                     fontMetrics().elidedText(name, Qt::ElideMiddle, label.width()));
}

// --- PreviewPanel ---

PreviewPanel::PreviewPanel(Presenters presenters, QWidget* parent)
    : QWidget(parent), presenters_(std::move(presenters))
{
    stack_ = new QStackedLayout(this);
    empty_ = new EmptyStateWidget("eye.slash", tr("No Preview"), tr("Click a thumbnail or use Preview to inspect a file."),
                                  this);
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(content_);
    header->setObjectName(QStringLiteral("previewHeader"));
    // Without this a plain child widget would not paint the Window colour set below.
    header->setAutoFillBackground(true);
    QPalette shade = header->palette();
    QColor tint = shade.color(QPalette::WindowText);
    tint.setAlphaF(0.05f);
    const QColor base = shade.color(QPalette::Window);
    // Mixes 95 % of the window colour with 5 % of the text colour into one opaque shade: white
    // under black text gives 0.95 per channel.
    shade.setColor(QPalette::Window,
                   QColor::fromRgbF(base.redF() * 0.95f + tint.redF() * 0.05f, base.greenF() * 0.95f + tint.greenF() * 0.05f,
                                    base.blueF() * 0.95f + tint.blueF() * 0.05f));
    header->setPalette(shade);
    auto* top = new QHBoxLayout(header);
    top->setContentsMargins(10, 6, 10, 6);
    top->setSpacing(6);
    icon_ = new QLabel(header);
    icon_->setFixedSize(16, 16);
    name_ = new ElidedLabel(Qt::ElideMiddle, header);
    name_->setFont(captionFont(this, 1, QFont::Medium));
    auto button = [header](const char* symbol, const QString& tip) {
        auto* tool = new QToolButton(header);
        tool->setAutoRaise(true);
        tool->setIcon(symbolIcon(symbol));
        tool->setIconSize(QSize(14, 14));
        tool->setToolTip(tip);
        // The button has an icon and no text, so a screen reader needs the name.
        tool->setAccessibleName(tip);
        return tool;
    };
    reveal_ = button("magnifyingglass", tr("Show in Files"));
    open_ = button("arrow.up.forward.app", tr("Open with default app"));
    top->addWidget(icon_);
    top->addWidget(name_, 1);
    top->addWidget(reveal_);
    top->addWidget(open_);
    column->addWidget(header);
    column->addWidget(divider(content_));
    preview_ = new PreviewWidget(content_);
    column->addWidget(preview_, 1);
    column->addWidget(divider(content_));
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(10, 4, 10, 4);
    folder_ = new ElidedLabel(Qt::ElideLeft, content_);
    QColor tertiary = palette().color(QPalette::WindowText);
    tertiary.setAlphaF(0.45f);
    folder_->setFont(captionFont(this, 2));
    setForeground(folder_, tertiary);
    size_ = plainLabel(content_);
    size_->setFont(captionFont(this, 2));
    setForeground(size_, tertiary);
    footer->addWidget(folder_, 1);
    footer->addWidget(size_);
    column->addLayout(footer);

    stack_->addWidget(empty_);
    stack_->addWidget(content_);
    stack_->setCurrentWidget(empty_);

    connect(reveal_, &QToolButton::clicked, this, [this] {
        // path_ is read at the click, so the button acts on the item shown then. A missing
        // presenter makes the click do nothing.
        if (path_ && presenters_.revealer)
            presenters_.revealer->reveal(*path_);
    });
    connect(open_, &QToolButton::clicked, this, [this] {
        if (path_ && presenters_.urls)
            presenters_.urls->open(localFileURL(*path_));
    });
}

PreviewPanel::~PreviewPanel() = default;

void PreviewPanel::setPath(const std::optional<std::string>& path)
{
    // Setting the same path again does not look at the file anew; recheck() is for that.
    if (path == path_)
        return;
    path_ = path;
    if (!path) {
        // Expires a stat still under way, so that its answer cannot fill in a size or report a
        // vanished file for an item no longer shown.
        statRequest_.reset();
        stack_->setCurrentWidget(empty_);
        return;
    }
    stack_->setCurrentWidget(content_);
    // Whether this is a folder is not known yet, so the icon goes by the name; stat() swaps in the
    // folder icon once it has an answer.
    icon_->setPixmap(mimeIcon(mimeNameOf(*path), false).pixmap(QSize(16, 16), devicePixelRatioF()));
    name_->setFullText(decoded(std::filesystem::path(*path).filename().string()));
    folder_->setFullText(decoded(parentFolder(*path)));
    // stat() does not clear the size itself, so the last item's size would otherwise stand beside
    // the new name.
    size_->clear();
    preview_->setPath(*path);
    stat(*path);
}

// Asks for the size, and whether the item still exists, on a worker. The request ends with the
// answer or at the deadline, whichever comes first, and either one sets sizeSettled_.
void PreviewPanel::stat(const std::string& path)
{
    sizeSettled_ = false;
    statRequest_ = std::make_shared<std::uint64_t>(0);
    std::weak_ptr<std::uint64_t> asked = statRequest_;
    QPointer<PreviewPanel> self(this);
    offMainThread([asked, self, path] {
        struct stat status {};
        // errno belongs to the calling thread and later calls may overwrite it, so it is read
        // right here on the worker and only the verdict is posted.
        const bool read = ::stat(path.c_str(), &status) == 0;
        // Only an answer that the path names nothing lets the item go; a
        // mount that refuses or fails keeps it.
        const bool gone = !read && (errno == ENOENT || errno == ENOTDIR);
        const bool folder = read && S_ISDIR(status.st_mode);
        const auto size = read ? std::uint64_t(status.st_size) : 0;
        platform::MainExecutor::shared().post([asked, self, read, gone, folder, size, path] {
            if (asked.expired() || !self)
                return;
            self->sizeSettled_ = true;
            // Ends the request, so the deadline timer below finds it expired and does nothing.
            self->statRequest_.reset();
            if (gone && self->path_ == path) {
                // Nothing in the panel is touched after the signal, since its receiver may set
                // another path at once.
                emit self->fileVanished(QFile::decodeName(QByteArray::fromStdString(path)));
                return;
            }
            if (folder)
                self->icon_->setPixmap(mimeIcon({}, true).pixmap(QSize(16, 16), self->devicePixelRatioF()));
            // After a failed recheck that does not mean the item is gone, the size already shown
            // stays.
            if (read)
                self->size_->setText(qtText(platform::ByteCountFormatter::string(size)));
        });
    });
    // Dropping the request makes an answer after 2000 ms expire, so it changes nothing. The
    // comparison keeps an old timer from ending a newer request, and the timer is dropped with the
    // panel.
    QTimer::singleShot(sizeDeadlineMilliseconds, this, [this, asked] {
        if (asked.expired() || statRequest_ != asked.lock())
            return;
        statRequest_.reset();
        sizeSettled_ = true;
    });
}

// Repeats only the stat: the preview is not reloaded, and the old size stays in view until the
// answer.
void PreviewPanel::recheck()
{
    if (path_)
        stat(*path_);
}

// Returns the whole name, not the shortened form the label may be drawing.
QString PreviewPanel::nameText() const { return name_->fullText(); }
QString PreviewPanel::folderText() const { return folder_->fullText(); }
QString PreviewPanel::sizeText() const { return size_->text(); }
bool PreviewPanel::isShowingEmptyState() const { return stack_->currentWidget() == empty_; }

}  // namespace geminor::app
