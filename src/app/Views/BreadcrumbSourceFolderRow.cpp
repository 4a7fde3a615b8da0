/*
 * Draws one source folder as a row with its name, path, state badges and a remove button. The path
 * first appears as plain text; when the row is shown, a detached thread probes the folder, and the
 * answer comes back through the main executor to fill in the breadcrumb and the read-only lock.
 * Probes are numbered, and an answer counts only while its number is current, so a newer probe or
 * a passed deadline cancels an older one. A shared token guards against answers that outlive the
 * row.
 */
#include "app/Views/BreadcrumbSourceFolderRow.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <thread>
#include <unistd.h>

#include "app/Views/SheetStyle.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "foundation/FileServices.h"
#include "platform/MainExecutor.h"

namespace geminor::app {

namespace {

const QColor orange(0xe6, 0x7e, 0x22);

QLabel* symbolLabel(QWidget* parent, std::string_view symbol, int size)
{
    auto* label = new QLabel(parent);
    label->setPixmap(symbolIcon(symbol).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

}  // namespace

// Blocking file system calls, so the row runs this on a worker thread. When no volume is found the
// field stays unset, and the breadcrumb falls back to "Root".
FolderProbeAnswer probeFolder(const std::string& path)
{
    FolderProbeAnswer answer;
    if (auto volume = FileServices::volumeInfo(path))
        answer.volume = BreadcrumbVolume{volume->volumeName, volume->volumePath};
    // True whenever the process may not write to the path, whatever the cause; access also fails
    // for a path that does not exist.
    answer.readOnly = ::access(path.c_str(), W_OK) != 0;
    return answer;
}

// --- Breadcrumb ---

BreadcrumbPath::BreadcrumbPath(const std::string& path, QWidget* parent) : QWidget(parent), path_(path)
{
    setObjectName(QStringLiteral("breadcrumbPath"));
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
    auto* plain = plainLabel(this, shownName(path_));
    plain->setFont(captionFont(this, 2));
    setForeground(plain, secondaryColour(this));
    layout_->addWidget(plain);
    layout_->addStretch(1);
    setToolTip(plainToolTip(shownName(path_)));
}

// An item taken from the layout belongs to the caller, and deleting it does not delete its widget,
// so the two are released separately. Stretches have no widget, hence the check.
void BreadcrumbPath::clear()
{
    while (auto* item = layout_->takeAt(0)) {
        if (auto* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
}

// Replaces whatever the layout holds, be it the plain path or an earlier breadcrumb, so it can be
// called again with a new answer. The tooltip set in the constructor keeps showing the whole path.
void BreadcrumbPath::setVolume(const std::optional<BreadcrumbVolume>& volume)
{
    segments_ = breadcrumbSegments(path_, volume);
    clear();
    QColor secondary = secondaryColour(this);
    QColor quaternary = secondary;
    quaternary.setAlphaF(0.3f);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        // Separators go before every segment but the first: three segments get two chevrons.
        if (i > 0) {
            auto* chevron = plainLabel(this, QStringLiteral("›"));
            chevron->setFont(captionFont(this, 2));
            setForeground(chevron, quaternary);
            layout_->addWidget(chevron);
        }
        auto* segment = new QWidget(this);
        segment->setObjectName(QStringLiteral("breadcrumbSegment"));
        auto* row = new QHBoxLayout(segment);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(3);
        auto* icon = symbolLabel(segment, segments_[i].icon, 12);
        // The symbol's name is kept in the object name, as the pixmap alone does not tell which
        // symbol was drawn.
        icon->setObjectName(QString::fromStdString("symbol:" + segments_[i].icon));
        auto* label = plainLabel(segment, shownName(segments_[i].label));
        label->setFont(captionFont(this, 2));
        setForeground(label, secondary);
        row->addWidget(icon);
        row->addWidget(label);
        layout_->addWidget(segment);
    }
    // clear() removed the old stretch too; without a new one the segments would spread over the
    // full width.
    layout_->addStretch(1);
}

// --- Row ---

BreadcrumbSourceFolderRow::BreadcrumbSourceFolderRow(SourceFolder folder, const std::string& name,
                                                     std::shared_ptr<GeminorModel> model, FolderProber prober,
                                                     QWidget* parent)
    : QWidget(parent), folder_(std::move(folder)), model_(std::move(model)), prober_(std::move(prober))
{
    setObjectName(QStringLiteral("sourceFolderRow"));
    setAttribute(Qt::WA_Hover);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    // The theme's folder: the file manager's own icon would cost a look at the folder.
    auto* icon = symbolLabel(this, "folder", 48);
    layout->addWidget(icon);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* title = new QHBoxLayout();
    title->setSpacing(6);
    auto* nameLabel = plainLabel(this, qtText(name));
    nameLabel->setObjectName(QStringLiteral("sourceFolderName"));
    QFont nameFont = font();
    nameFont.setWeight(QFont::Medium);
    nameLabel->setFont(nameFont);
    title->addWidget(nameLabel);

    notConnected_ = new QWidget(this);
    notConnected_->setObjectName(QStringLiteral("notConnectedBadge"));
    auto* badge = new QHBoxLayout(notConnected_);
    badge->setContentsMargins(0, 0, 0, 0);
    badge->setSpacing(3);
    auto* badgeText = plainLabel(notConnected_, tr("Not connected"));
    badgeText->setFont(captionFont(this, 1));
    setForeground(badgeText, orange);
    badge->addWidget(symbolLabel(notConnected_, "externaldrive.badge.xmark", 12));
    badge->addWidget(badgeText);
    notConnected_->setToolTip(
        tr("This folder isn't available — usually a network share that isn't mounted. Its results are kept, and "
           "Geminor scans it again when it reconnects. Remove the folder to delete its results."));
    // Availability is known from the folder itself, so this badge is right at once, while the lock
    // below stays hidden until a probe answers.
    notConnected_->setVisible(!folder_.isAvailable);
    title->addWidget(notConnected_);

    lock_ = symbolLabel(this, "lock.fill", 12);
    lock_->setObjectName(QStringLiteral("readOnlyLock"));
    lock_->setToolTip(tr("Read-only volume — duplicates on this volume cannot be cleaned up"));
    lock_->setVisible(false);
    title->addWidget(lock_);
    title->addStretch(1);
    texts->addLayout(title);

    breadcrumb_ = new BreadcrumbPath(folder_.path, this);
    texts->addWidget(breadcrumb_);
    layout->addLayout(texts, 1);

    remove_ = new QToolButton(this);
    remove_->setObjectName(QStringLiteral("removeSourceFolder"));
    // In the secondary text colour: the theme's own drawing is a pale grey
    // that all but vanishes on the popover.
    remove_->setIcon(QIcon(tintedSymbol("xmark.circle.fill", secondaryColour(this), 16, devicePixelRatioF())));
    remove_->setIconSize(QSize(16, 16));
    remove_->setAutoRaise(true);
    remove_->setToolTip(tr("Remove folder"));
    remove_->setAccessibleName(tr("Remove folder"));
    // The click handler holds the model weakly, so it does not keep the model alive, and a click
    // does nothing once the model is gone. It keeps its own copy of the folder, the one given at
    // construction.
    std::weak_ptr<GeminorModel> weakModel = model_;
    connect(remove_, &QToolButton::clicked, this, [weakModel, folder = folder_] {
        if (auto m = weakModel.lock())
            m->removeSourceFolder(folder);
    });
    layout->addWidget(remove_);
    // Sets the button's first enabled state. It needs both the button and a model that is not
    // null, so it comes last.
    refresh();
}

// Expires the token before the members go, so a probe still running on its detached thread finds
// the row gone when its answer is handled.
BreadcrumbSourceFolderRow::~BreadcrumbSourceFolderRow() { alive_.reset(); }

void BreadcrumbSourceFolderRow::refresh()
{
    // One running activity is enough to disable the button. The flags are only read here, so
    // refresh() has to be called again after any of them changes.
    const auto& model = *model_;
    // Removal purges the folder's rows: never while a cleanup, promotion,
    // database update or folder action is using them.
    remove_->setEnabled(!model.isScanning.value() && !model.isCleaningUp.value() && !model.isPromoting.value() &&
                        !model.isUpdatingDatabase.value() && !model.isPreparingFolderAction.value());
}

// Updates availability and the button but starts no probe. The breadcrumb and the remove handler
// keep the folder from construction, so the new value is expected to have the same path.
void BreadcrumbSourceFolderRow::setFolder(SourceFolder folder)
{
    folder_ = std::move(folder);
    notConnected_->setVisible(!folder_.isAvailable);
    refresh();
}

void BreadcrumbSourceFolderRow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored; those do not probe again. Each show made by the program does.
    if (!event->spontaneous())
        startProbe();
}

void BreadcrumbSourceFolderRow::startProbe()
{
    // Raising the serial makes the answer of any earlier probe stale, even one whose thread is
    // still running.
    const std::uint64_t serial = ++probeSerial_;
    probeSettled_ = false;
    if (!folder_.isAvailable) {
        // An unavailable folder shows no lock; its breadcrumb would ask a
        // mount that is not there, so it keeps the plain path.
        lock_->setVisible(false);
        probeSettled_ = true;
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The deadline: past it the row keeps what it shows and drops the answer.
    QTimer::singleShot(probeDeadline, this, [this, serial] {
        // Only the probe this timer was started for may time out. Raising the serial is what makes
        // its late answer fail the comparison below. The row is the timer's context object, so
        // nothing fires after the row is destroyed.
        if (serial == probeSerial_ && !probeSettled_) {
            ++probeSerial_;
            probeSettled_ = true;
        }
    });
    // The thread is detached, so a hanging mount blocks neither the interface nor the row's
    // destructor. Path and prober are copied for it; the row pointer is only carried along and
    // must not be used on this thread.
    std::thread([this, alive, serial, path = folder_.path, prober = prober_] {
        // A prober passed to the constructor replaces the real file system look.
        FolderProbeAnswer answer = prober ? prober(path) : probeFolder(path);
        platform::MainExecutor::shared().post([this, alive, serial, answer = std::move(answer)] {
            // The order matters: the serial is a member of the row, so it may be read only once
            // the token shows that the row exists.
            if (!alive.lock() || serial != probeSerial_)
                return;
            probeSettled_ = true;
            breadcrumb_->setVolume(answer.volume);
            lock_->setVisible(answer.readOnly);
        });
    }).detach();
}

void BreadcrumbSourceFolderRow::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    hovering_ = true;
    // Schedules a repaint; the hover background is drawn in paintEvent from the flag set just
    // before.
    update();
}

void BreadcrumbSourceFolderRow::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hovering_ = false;
    update();
}

void BreadcrumbSourceFolderRow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (!hovering_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Button);
    // Half transparent, so the background behind the row still shows through the highlight.
    fill.setAlphaF(0.5f);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, fill);
}

}  // namespace geminor::app
