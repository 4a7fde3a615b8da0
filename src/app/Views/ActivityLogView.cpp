/*
 * Shows the activity log in a fixed-size dialog with severity buttons, a list drawn by its own
 * delegate and a context menu that can reveal an event's file. Data flows one way: copyEvents()
 * takes the events from LogManager into events_, refresh() derives the buttons, the page and the
 * visible rows from them, and the list model serves those rows to the delegate. The model holds
 * pointers into events_, so a change to events_ has to be followed by refresh(). Log notices and
 * file checks come back through the main executor and check that the sheet still exists.
 */
#include "app/Views/ActivityLogView.h"

#include "app/Presenters.h"
#include "app/Views/SheetStyle.h"
#include "app/Views/ViewStyle.h"
#include "foundation/LogManager.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"

#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <filesystem>
#include <thread>

namespace geminor::app {

namespace {

constexpr int kIconSize = 16;

QPainterPath capsule(const QRectF& rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    return path;
}

QColor withAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// Icon, the event's line and its age under it.
class ActivityRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The parts must add up to what paint() uses: an inset of 8 above and below, two lines of text
    // and a gap of 2. Font heights of 14 and 12 give 8 + 14 + 2 + 12 + 8 = 44.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        const QFontMetrics text(captionFont(option.widget));
        const QFontMetrics age(captionFont(option.widget, 2));
        return {200, 8 + text.height() + 2 + age.height() + 8};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        // initStyleOption() has just filled in the row's text; clearing it and the icon leaves the
        // style to draw the background and selection, so the default text does not appear beneath
        // the custom one.
        base.text.clear();
        base.icon = {};
        const QWidget* widget = option.widget;
        widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, widget);

        const auto* rows = qobject_cast<const ActivityListModel*>(index.model());
        if (rows == nullptr)
            return;
        const auto icon = activityIcon(rows->event(index.row()));
        const QRect area = option.rect.adjusted(10, 8, -10, -8);
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const QPixmap pixmap = tintedSymbol(icon.symbol, standardColour(icon.colour, widget), kIconSize,
                                            painter->device()->devicePixelRatioF());
        painter->drawPixmap(QPoint(area.left(), area.top() + 1), pixmap);

        const int textLeft = area.left() + kIconSize + 8;
        const QFont textFont = captionFont(widget);
        const QFont ageFont = captionFont(widget, 2);
        const QFontMetrics textMetrics(textFont);
        const QPalette& palette = option.palette;
        painter->save();
        painter->setFont(textFont);
        painter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        const QRect textRect(textLeft, area.top(), area.right() - textLeft, textMetrics.height());
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                          textMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                 textRect.width()));
        QColor tertiary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        tertiary.setAlphaF(0.45f);
        painter->setFont(ageFont);
        painter->setPen(tertiary);
        // QRect::bottom() is top + height - 1, so adding 3 leaves the gap of 2 that sizeHint()
        // counts: a text of height 14 at top 8 has its bottom at 21, and the age starts at 24.
        const QRect ageRect(textLeft, textRect.bottom() + 3, textRect.width(), QFontMetrics(ageFont).height());
        painter->drawText(ageRect, Qt::AlignLeft | Qt::AlignVCenter, index.data(ActivityListModel::ageRole).toString());
        painter->restore();
    }
};

}  // namespace

ActivityFilterButton::ActivityFilterButton(QWidget* parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(captionFont(this));
}

// The size hint depends on the badge as well as the title, so the layout is told to ask again even
// when the title stays the same; update() covers a change of selection, which alters the colours
// alone.
void ActivityFilterButton::setContent(const ActivityLogFilter::Button& content)
{
    content_ = content;
    setText(QString::fromStdString(content.title));
    setAccessibleName(content.showsBadge ? QStringLiteral("%1, %2").arg(text()).arg(content.count) : text());
    updateGeometry();
    update();
}

// Mirrors the positions in paintEvent(). With a title 30 wide and a count 7 wide, the width is 50
// + 21 = 71: the title ends at 40, the badge runs from 44 to 61 and 10 remain on the right.
QSize ActivityFilterButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    int width = 10 + metrics.horizontalAdvance(text()) + 10;
    if (content_.showsBadge)
        width += 4 + 5 + metrics.horizontalAdvance(QString::number(content_.count)) + 5;
    return {width, 4 + metrics.height() + 2 + 4};
}

void ActivityFilterButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF whole = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor background = content_.selected ? withAlpha(accentColour(this), 0.2)
                                                : withAlpha(palette().color(QPalette::WindowText), 0.1);
    painter.fillPath(capsule(whole), background);
    if (hasFocus()) {
        painter.setPen(QPen(accentColour(this), 1.5));
        painter.drawPath(capsule(whole.adjusted(0.5, 0.5, -0.5, -0.5)));
    }
    const QFontMetrics metrics(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const int titleWidth = metrics.horizontalAdvance(text());
    QRectF title(10, 0, titleWidth, height());
    painter.drawText(title, Qt::AlignVCenter | Qt::AlignLeft, text());
    if (!content_.showsBadge)
        return;
    const QString count = QString::number(content_.count);
    const QColor colour = standardColour(content_.badgeColour, this);
    const qreal badgeWidth = 5 + metrics.horizontalAdvance(count) + 5;
    const qreal badgeHeight = metrics.height() + 2;
    const QRectF badge(title.right() + 4, (height() - badgeHeight) / 2, badgeWidth, badgeHeight);
    painter.fillPath(capsule(badge), withAlpha(colour, 0.2));
    painter.drawText(badge, Qt::AlignCenter, count);
}

// The model does not own the events. The caller must keep them alive and in place until the next
// call, since data() follows these pointers. The reset makes views drop their selection.
void ActivityListModel::setEvents(std::vector<const UILogEvent*> events, platform::Date now)
{
    beginResetModel();
    events_ = std::move(events);
    now_ = now;
    endResetModel();
}

void ActivityListModel::setNow(platform::Date now)
{
    now_ = now;
    if (!events_.empty())
        emit dataChanged(index(0), index(rowCount() - 1), {ageRole});
}

int ActivityListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

QVariant ActivityListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto& event = *events_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromStdString(event.displayText());
    case eventTypeRole:
        return static_cast<int>(event.activityType);
    case ageRole:
        return QString::fromStdString(relativeTime(event.timestamp, now_));
    case pathRole:
        return QString::fromStdString(event.filePath);
    default:
        return {};
    }
}

ActivityLogView::ActivityLogView(Services services, QWidget* parent) : QDialog(parent), services_(std::move(services))
{
    setWindowTitle(tr("Activity Log"));
    setFixedSize(500, 400);
    if (!services_.now)
        services_.now = [] { return platform::Date::now(); };
    if (!services_.exists)
        services_.exists = [](const std::string& path) {
            // The overload with an error code returns false on failure instead of throwing; an
            // exception escaping the checking thread would end the program.
            std::error_code error;
            return std::filesystem::exists(std::filesystem::path(path), error);
        };

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = addSheetHeader(this, column, tr("Activity Log"));
    clear_ = sheetButton(tr("Clear"), this);
    header->addWidget(clear_);

    auto* filters = new QHBoxLayout;
    filters->setContentsMargins(16, 0, 16, 8);
    filters->setSpacing(6);
    // The count and order must match ActivityLogFilter::buttons(), because refresh() pairs the two
    // by index. The severity is read from the button when it is clicked, as its content is set
    // later.
    for (int index = 0; index < 3; ++index) {
        auto* button = new ActivityFilterButton(this);
        filterButtons_.push_back(button);
        filters->addWidget(button);
        connect(button, &QAbstractButton::clicked, this, [this, button] {
            setSeverityFilter(button->content().severity);
        });
    }
    filters->addStretch();
    column->addLayout(filters);
    column->addWidget(divider(this));

    content_ = new QStackedWidget(this);
    empty_ = plainLabel(content_);
    empty_->setAlignment(Qt::AlignCenter);
    setForeground(empty_, secondaryColour(this));
    content_->addWidget(empty_);
    model_ = new ActivityListModel(this);
    list_ = new QListView(content_);
    list_->setObjectName(QStringLiteral("activityList"));
    list_->setModel(model_);
    list_->setItemDelegate(new ActivityRowDelegate(list_));
    list_->setFrameShape(QFrame::NoFrame);
    // Holds because the delegate's sizeHint() ignores the index; rows of differing height would
    // need this off.
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, &ActivityLogView::showRowMenu);
    content_->addWidget(list_);
    column->addWidget(content_, 1);
    column->addWidget(divider(this));

    done_ = addSheetFooter(this, column, tr("Done"));

    connect(clear_, &QPushButton::clicked, this, &ActivityLogView::clear);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);

    // The ages move on while the sheet is open.
    ageTimer_.setInterval(30'000);
    connect(&ageTimer_, &QTimer::timeout, this, [this] { model_->setNow(services_.now()); });

    // Two guards for a posted block that runs once the sheet is going or gone: the destructor
    // resets alive_ first, before the QPointer is cleared. Notices before the first showing are
    // skipped, since showEvent() copies the events then.
    std::weak_ptr<bool> alive = alive_;
    QPointer<ActivityLogView> self(this);
    notificationToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        "UILogUpdated", [alive, self](const platform::Notification&) {
            platform::MainExecutor::shared().post([alive, self] {
                // Copying only: marking seen would post this notice again.
                if (alive.lock() && self && self->shownOnce_)
                    self->copyEvents();
            });
        });
    refresh();
}

ActivityLogView::~ActivityLogView()
{
    // Expires the observer's weak pointer first, so blocks already posted do nothing; removing the
    // observer would not call those back.
    alive_.reset();
    platform::NotificationCenter::defaultCenter().removeObserver(notificationToken_);
}

void ActivityLogView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    ageTimer_.start();
    // A later showing restarts the timer but copies nothing, since after the first one the
    // observer does the copying.
    if (shownOnce_)
        return;
    shownOnce_ = true;
    copyEvents();
    LogManager::shared().markActivitySeen();
}

void ActivityLogView::copyEvents()
{
    events_ = LogManager::shared().activityEvents();
    ++copies_;
    refresh();
}

void ActivityLogView::setSeverityFilter(std::optional<UIActivitySeverity> severity)
{
    filter_.severity = severity;
    refresh();
}

void ActivityLogView::clear()
{
    LogManager::shared().clearActivity();
    events_.clear();
    refresh();
}

// Rebuilds what is shown from events_ and filter_. Counts cover the whole list while the rows
// follow the filter: of 5 events with 2 errors, the errors filter gives 2 rows and "All" still
// counts 5. Clear stays enabled even when the filter hides everything.
void ActivityLogView::refresh()
{
    const auto buttons = filter_.buttons(events_);
    for (std::size_t index = 0; index < filterButtons_.size(); ++index)
        filterButtons_[index]->setContent(buttons[index]);
    clear_->setEnabled(!events_.empty());
    std::vector<const UILogEvent*> shown;
    shown.reserve(events_.size());
    for (const auto& event : events_) {
        if (filter_.passes(event))
            shown.push_back(&event);
    }
    empty_->setText(QString::fromStdString(filter_.emptyText()));
    content_->setCurrentWidget(shown.empty() ? static_cast<QWidget*>(empty_) : list_);
    model_->setEvents(std::move(shown), services_.now());
}

// Calls ready at most once: straight away with no items for a bad row or an event without a path,
// otherwise later, when the file check or the deadline answers first. If the sheet is destroyed
// before that, it is not called.
void ActivityLogView::requestMenuItems(int row, std::function<void(std::vector<ActionMenuItem>)> ready)
{
    if (row < 0 || row >= model_->rowCount()) {
        ready({});
        return;
    }
    // Copied, because a refresh may replace the row before the answer comes.
    const std::string path = model_->event(row).filePath;
    if (path.empty()) {
        ready({});
        return;
    }
    // A hung network mount would hold the check for good: it runs on a thread
    // of its own, and the menu gives up on it after the deadline.
    struct Request {
        std::function<void(std::vector<ActionMenuItem>)> ready;
        bool answered = false;
    };
    auto request = std::make_shared<Request>(Request{std::move(ready)});
    auto revealer = services_.revealer;
    // The timer and the check hold copies of this closure but share one Request. If the deadline
    // is 500 ms and the check takes 2 s, the timer reports no items and the late result finds
    // answered set. Both run it on the main thread, so the flag needs no lock.
    const auto answer = [request, revealer, path](bool exists) {
        if (request->answered)
            return;
        request->answered = true;
        std::vector<ActionMenuItem> items;
        if (exists && revealer) {
            ActionMenuItem show;
            show.title = tr("Show in Files");
            show.action = [revealer, path] { revealer->reveal(path); };
            items.push_back(std::move(show));
        }
        request->ready(std::move(items));
    };
    QTimer::singleShot(services_.menuDeadlineMilliseconds, this, [answer] { answer(false); });
    QPointer<ActivityLogView> self(this);
    // Detached, as joining would wait for a stuck check. The thread works on copies and leaves
    // testing self to the posted block.
    std::thread([self, answer, path, exists = services_.exists] {
        const bool found = exists(path);
        platform::MainExecutor::shared().post([self, answer, found] {
            if (self)
                answer(found);
        });
    }).detach();
}

void ActivityLogView::showRowMenu(const QPoint& position)
{
    const QModelIndex index = list_->indexAt(position);
    if (!index.isValid())
        return;
    // Worked out now, since the list may scroll before the answer arrives.
    const QPoint global = list_->viewport()->mapToGlobal(position);
    QPointer<ActivityLogView> self(this);
    requestMenuItems(index.row(), [self, global](std::vector<ActionMenuItem> items) {
        if (!self || items.empty())
            return;
        makeActionMenu(items, self)->popup(global);
    });
}

}  // namespace geminor::app
