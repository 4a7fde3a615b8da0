/*
 * Shows the folder tree as a flat, indented list and starts cleanup and primary actions on a
 * folder. The model's published values are the only source of the tree, the expansion and the
 * selection: clicks and keys change the model, whose notifications queue one sync() that rebuilds
 * the rows and then reapplies the selection. While the list is being changed to match the model,
 * followingModel_ stops that change from being reported back as the user's. Folder actions ask the
 * model for a plan, keep it as a request while an alert or sheet shows it, and call the model
 * again when the user accepts.
 */
#include "app/Views/FolderSidebar.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"

namespace geminor::app {

namespace {

// Shared by the rectangles, the row height and the painting, so that clicks land on what is drawn.
constexpr int iconSize = 16;
constexpr int gap = 4;
constexpr int rowHeight = 24;

// Calls `onChange` after each change of the value and returns the function that ends the
// subscription. That function keeps a reference to the value, so it must run while the value's
// owner lives. The cast is needed because subscribing alters the publisher, while callers may hold
// it as const.
template <class T, class F>
std::function<void()> watch(const platform::Published<T>& value, F onChange)
{
    auto& published = const_cast<platform::Published<T>&>(value);
    const auto token = published.subscribe([onChange](const T&) { onChange(); });
    return [&published, token] { published.unsubscribe(token); };
}

// A count of zero gives an empty text, which nameRect and paint both take as no badge at all.
QString badgeText(std::int64_t count) { return count > 0 ? QString::number(count) : QString(); }

AppSettings::CleanupMode storedCleanupMode()
{
    return SettingsManager::shared().cleanupMode();
}

}  // namespace

// --- Rows ---

void FolderSidebarModel::rebuild(const FolderTree& tree, const std::unordered_set<std::string>& expanded)
{
    // The whole list is replaced at once. A reset makes the view drop its selection and current
    // row, so the caller has to apply the selection again afterwards.
    beginResetModel();
    rows_ = tree.rows(expanded);
    expanded_ = expanded;
    // Only the roots' counts are summed: roots with 3 and 5 make 8, whatever their subfolders
    // hold. A root without an entry adds nothing.
    allSources_ = 0;
    for (const auto& root : tree.roots) {
        const auto count = tree.counts.find(root);
        if (count != tree.counts.end())
            allSources_ += count->second;
    }
    ++rebuilds_;
    endResetModel();
}

int FolderSidebarModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat, so a valid parent has no rows. The extra one is "All Sources" at row 0,
    // which is there even when the tree is empty.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size()) + 1;
}

// View row 1 is rows_[0]. Row 0 and rows out of range give null, so callers treat null as "not a
// folder". The pointer is valid until the next rebuild.
const FolderTree::Row* FolderSidebarModel::folderRow(int row) const
{
    if (row < 1 || row > static_cast<int>(rows_.size()))
        return nullptr;
    return &rows_[static_cast<std::size_t>(row - 1)];
}

// The inverse of folderRow: no folder means row 0, and rows_[2] is row 3. A folder that isn't
// listed, for instance under a collapsed parent, gives -1.
int FolderSidebarModel::rowOf(const std::optional<std::string>& folder) const
{
    if (!folder)
        return 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].path == *folder)
            return static_cast<int>(i) + 1;
    }
    return -1;
}

// The texts given out here are for display. Code that acts on a folder takes the path from
// folderRow, which has the stored string unconverted.
QVariant FolderSidebarModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    if (index.row() == 0) {
        switch (role) {
        case Qt::DisplayRole:
            return tr("All Sources");
        case Qt::DecorationRole:
            return symbolIcon("tray.full");
        case countRole:
            return QVariant::fromValue<qint64>(allSources_);
        case isAllSourcesRole:
            return true;
        case depthRole:
            return 0;
        case pathRole:
            return QString();
        default:
            return {};
        }
    }
    const auto* row = folderRow(index.row());
    if (row == nullptr)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return shownName(row->name);
    case Qt::ToolTipRole:
        return plainToolTip(shownName(row->path));
    case Qt::DecorationRole:
        return symbolIcon(row->depth == 0 ? "folder.fill" : "folder");
    case pathRole:
        return qtText(row->path);
    case depthRole:
        return QVariant::fromValue<qint64>(row->depth);
    case countRole:
        return QVariant::fromValue<qint64>(row->count);
    case hasChildrenRole:
        return row->hasChildren;
    case isRootRole:
        return row->depth == 0;
    case isExpandedRole:
        // Looked up in the set given to the last rebuild, not in the model, so the arrow agrees
        // with the rows now listed.
        return expanded_.count(row->path) > 0;
    case isAllSourcesRole:
        return false;
    default:
        return {};
    }
}

// --- Drawing ---

QRect FolderSidebarDelegate::chevronRect(const QRect& row, std::int64_t depth)
{
    // Depth 0 starts one gap from the left edge and each level moves it by indentStep. The full
    // row height counts, so a click above or below the small arrow still hits. eventFilter uses
    // the same rectangle for its hit test.
    const int x = row.left() + gap + static_cast<int>(depth) * indentStep;
    return {x, row.top(), chevronWidth, row.height()};
}

QRect FolderSidebarDelegate::nameRect(const QRect& row, std::int64_t depth, const QString& badge,
                                      const QFontMetrics& metrics)
{
    // QRect::right() is the last pixel inside, hence the + 1. The chevron's column is reserved for
    // folders without children too, so names of one depth line up.
    const int left = chevronRect(row, depth).right() + 1 + gap + iconSize + gap;
    int right = row.right() - gap;
    // The 12 is the pill's padding, as in paint. In a row whose right edge is 199, a badge text 20
    // wide ends the name at 199 - 4 - (20 + 12 + 4) = 159.
    if (!badge.isEmpty())
        right -= metrics.horizontalAdvance(badge) + 12 + gap;
    // In a narrow sidebar or a deep tree `right` can fall left of `left`; the name then gets no
    // width instead of a negative one.
    return {left, row.top(), std::max(0, right - left), row.height()};
}

QSize FolderSidebarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // A font 14 high keeps the row at 24, and one 18 high makes it 26.
    return {option.rect.width(), std::max(rowHeight, option.fontMetrics.height() + 8)};
}

void FolderSidebarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    // The style draws the row's background and selection only.
    base.text.clear();
    // initStyleOption filled in the text and icon; left there, the style would draw them a second
    // time under the ones painted below.
    base.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &base, painter, widget);

    const bool allSources = index.data(FolderSidebarModel::isAllSourcesRole).toBool();
    const std::int64_t depth = allSources ? 0 : index.data(FolderSidebarModel::depthRole).toLongLong();
    const bool selected = option.state & QStyle::State_Selected;
    // An inactive window has its own highlight colours, so the text colour must come from the same
    // group as the selection behind it.
    const QPalette::ColorGroup group = option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    const QColor text = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = text;
    secondary.setAlphaF(0.6f);

    painter->save();
    const QRect chevron = chevronRect(option.rect, depth);
    // The "All Sources" row has no chevron, and its depth was taken as 0 above.
    if (!allSources && index.data(FolderSidebarModel::hasChildrenRole).toBool()) {
        QStyleOption arrow;
        arrow.rect = QRect(chevron.center().x() - 5, chevron.center().y() - 5, 10, 10);
        arrow.palette = option.palette;
        // Styles differ in which palette role they use for an arrow, so all three get the dimmed
        // colour.
        arrow.palette.setColor(QPalette::ButtonText, secondary);
        arrow.palette.setColor(QPalette::WindowText, secondary);
        arrow.palette.setColor(QPalette::Text, secondary);
        const bool expanded = index.data(FolderSidebarModel::isExpandedRole).toBool();
        style->drawPrimitive(expanded ? QStyle::PE_IndicatorArrowDown : QStyle::PE_IndicatorArrowRight, &arrow,
                             painter, widget);
    }

    const QString badge = badgeText(index.data(FolderSidebarModel::countRole).toLongLong());
    // Starts where nameRect assumes the icon does; a change to one of these offsets needs the same
    // change in the other.
    const QRect iconArea(chevron.right() + 1 + gap, option.rect.center().y() - iconSize / 2 + 1, iconSize, iconSize);
    const auto icon = index.data(Qt::DecorationRole).value<QIcon>();
    icon.paint(painter, iconArea, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);

    const QRect name = nameRect(option.rect, depth, badge, option.fontMetrics);
    painter->setPen(text);
    painter->setFont(option.font);
    // Elided to the width left beside the badge, so a long name ends in an ellipsis instead of
    // running under the pill.
    const QString elided =
        option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, name.width());
    painter->drawText(name, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, elided);

    if (!badge.isEmpty()) {
        QFont small = option.font;
        // One point smaller than the row's font, but at least 7: 11 gives 10, and 7.5 gives 7. A
        // font set in pixels reports a point size of -1, so 10 stands in and the badge gets 9.
        small.setPointSizeF(std::max<qreal>(7.0, (small.pointSizeF() > 0 ? small.pointSizeF() : 10.0) - 1));
        const QFontMetrics metrics(small);
        const int width = metrics.horizontalAdvance(badge) + 12;
        const int height = metrics.height() + 2;
        // Set against the right edge with one gap, the space nameRect leaves free. Its width is
        // measured with the smaller font that draws the text.
        const QRect pill(option.rect.right() - gap - width, option.rect.center().y() - height / 2 + 1, width, height);
        QColor fill = text;
        fill.setAlphaF(0.12f);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(pill, height / 2.0, height / 2.0);
        painter->setPen(secondary);
        painter->setFont(small);
        painter->drawText(pill, Qt::AlignCenter, badge);
    }
    painter->restore();
}

// --- The sidebar ---

FolderSidebar::FolderSidebar(Context context, QWidget* parent) : QWidget(parent), context_(std::move(context))
{
    setObjectName(QStringLiteral("folderSidebarList"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("folderSidebarView"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Lets the view measure one row and use it for the rest, which holds because sizeHint depends
    // on the font and not on the folder.
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setMouseTracking(true);
    list_->setAccessibleName(tr("Folders"));
    rows_ = new FolderSidebarModel(this);
    list_->setModel(rows_);
    list_->setItemDelegate(new FolderSidebarDelegate(list_));
    layout->addWidget(list_);

    // A child of the viewport, so it lies over the rows' area. Layouts do not manage it there:
    // sync() and the resize event set its geometry.
    empty_ = plainLabel(list_->viewport(), tr("No folders with duplicates"));
    empty_->setObjectName(QStringLiteral("folderSidebarEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    empty_->setFont(captionFont(this, 0));
    setForeground(empty_, secondaryColour(this));
    // Clicks pass through to the viewport, as if the label weren't there.
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Both are watched because key presses reach the list itself, while mouse and resize events of
    // the rows' area reach its viewport.
    list_->installEventFilter(this);
    list_->viewport()->installEventFilter(this);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &FolderSidebar::selectionChangedByList);
    connect(list_, &QListView::customContextMenuRequested, this, &FolderSidebar::showContextMenu);

    auto& model = *context_.model;
    unsubscribers_.push_back(watch(model.folderTree, [this] {
        treeDirty_ = true;
        scheduleSync();
    }));
    unsubscribers_.push_back(watch(model.expandedFolders, [this] {
        treeDirty_ = true;
        scheduleSync();
    }));
    // Only a change of the selected folder asks for scrolling; a changed tree reapplies the
    // selection but leaves the scroll position to the user.
    unsubscribers_.push_back(watch(model.selectedFolder, [this] {
        selectionDirty_ = true;
        scrollPending_ = true;
        scheduleSync();
    }));
    // The first show follows the model without scrolling and without telling it.
    sync();
}

FolderSidebar::~FolderSidebar()
{
    // Replies still on their way hold a weak pointer to alive_ and give up once it is empty. The
    // subscriptions end here, while context_ still keeps the model alive.
    alive_.reset();
    for (auto& unsubscribe : unsubscribers_)
        unsubscribe();
}

void FolderSidebar::scheduleSync()
{
    // Several changes in one turn of the event loop share one sync. Queueing also means that the
    // rows are not rebuilt inside a click or key handler that still holds a pointer to one.
    if (syncScheduled_)
        return;
    syncScheduled_ = true;
    QMetaObject::invokeMethod(this, &FolderSidebar::sync, Qt::QueuedConnection);
}

void FolderSidebar::sync()
{
    // Cleared first, so that a change made during this run queues another one.
    syncScheduled_ = false;
    const auto& model = *context_.model;
    if (treeDirty_) {
        treeDirty_ = false;
        // The reset has dropped the view's selection, so it must be applied again even if the
        // model's selected folder is the same.
        selectionDirty_ = true;
        followingModel_ = true;
        rows_->rebuild(model.folderTree.value(), model.expandedFolders.value());
        followingModel_ = false;
        empty_->setVisible(model.folderTree.value().roots.empty());
    }
    if (selectionDirty_) {
        selectionDirty_ = false;
        // The scroll request is used up here; a later rebuild of the tree doesn't repeat it.
        applySelection(std::exchange(scrollPending_, false));
    }
    empty_->setGeometry(list_->viewport()->rect());
}

void FolderSidebar::applySelection(bool scroll)
{
    const auto& folder = context_.model->selectedFolder.value();
    const int row = rows_->rowOf(folder);
    followingModel_ = true;
    if (row < 0) {
        // The selected folder has no row, so nothing is highlighted. The model's selection stays,
        // and the highlight returns when a rebuild lists the folder again.
        list_->selectionModel()->clear();
    } else {
        const QModelIndex index = rows_->index(row);
        // The view would scroll to any new current row; only a requested
        // scroll moves the list.
        const bool autoScroll = list_->hasAutoScroll();
        list_->setAutoScroll(false);
        list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        list_->setAutoScroll(autoScroll);
        // For "All Sources" there is no folder and the list stays where it is.
        if (scroll && folder)
            list_->scrollTo(index);
    }
    followingModel_ = false;
}

void FolderSidebar::selectionChangedByList()
{
    // The change came from applySelection or a rebuild. Passing it on would send the model its own
    // value, or lose its selection when the list is cleared.
    if (followingModel_)
        return;
    const auto selected = list_->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return;
    const auto* row = rows_->folderRow(selected.first().row());
    // Row 0 has no folder row, which here stands for "All Sources" and is passed on as no folder.
    selectFolder(row ? std::optional<std::string>(row->path) : std::nullopt);
}

// The context's handler, if set, replaces the model call, so every selection made in the sidebar
// has to go through here.
void FolderSidebar::selectFolder(const std::optional<std::string>& folder)
{
    if (context_.selectFolder)
        context_.selectFolder(folder);
    else
        context_.model->selectFolder(folder);
}

void FolderSidebar::toggleExpansion(const std::string& folder)
{
    auto expanded = context_.model->expandedFolders.value();
    // erase returns 0 for a folder that wasn't expanded, which is then inserted. The work is done
    // on a copy and handed back by set(), so that the subscribers are told.
    if (!expanded.erase(folder))
        expanded.insert(folder);
    context_.model->expandedFolders.set(std::move(expanded));
}

// Returns true when the key is used up. False leaves it to the list view, as for other keys, with
// no folder selected, for Right on a folder without children and for Left on a collapsed root.
bool FolderSidebar::handleArrowKey(int key)
{
    if (key != Qt::Key_Right && key != Qt::Key_Left)
        return false;
    const auto& model = *context_.model;
    const auto& selected = model.selectedFolder.value();
    if (!selected)
        return false;
    // Copied, because the work runs on a later turn, when the model's selection may already be
    // another.
    const std::string folder = *selected;
    const auto& tree = model.folderTree.value();
    const bool hasChildren = tree.children.count(folder) > 0;
    const bool expanded = model.expandedFolders.value().count(folder) > 0;
    std::function<void(FolderSidebar&)> work;
    if (key == Qt::Key_Right) {
        if (!hasChildren)
            return false;
        work = [folder](FolderSidebar& sidebar) {
            auto& expandedFolders = sidebar.context_.model->expandedFolders;
            // Checked again when it runs, since the set may have changed meanwhile. Right on an
            // expanded folder is used up but changes nothing.
            if (!expandedFolders.value().count(folder)) {
                auto set = expandedFolders.value();
                set.insert(folder);
                expandedFolders.set(std::move(set));
            }
        };
    } else if (hasChildren && expanded) {
        work = [folder](FolderSidebar& sidebar) {
            auto set = sidebar.context_.model->expandedFolders.value();
            set.erase(folder);
            sidebar.context_.model->expandedFolders.set(std::move(set));
        };
    } else {
        // Left on a folder that is collapsed or has no children moves to its parent. A root has
        // none in the list, even if the file system has a folder above it.
        if (std::find(tree.roots.begin(), tree.roots.end(), folder) != tree.roots.end())
            return false;
        const std::string parent(parentFolder(folder).value_or("/"));
        work = [parent](FolderSidebar& sidebar) { sidebar.selectFolder(parent); };
    }
    // The key event is answered first; the list changes on the next turn.
    QMetaObject::invokeMethod(
        this, [this, work = std::move(work)] { work(*this); }, Qt::QueuedConnection);
    return true;
}

bool FolderSidebar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Keypad arrows carry KeypadModifier, and on macOS so do the ordinary arrow keys.
        // Combinations with Shift, Control or Alt stay with the list view.
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
            if (handleArrowKey(key->key()))
                return true;
        }
    }
    if (watched == list_->viewport()) {
        if (event->type() == QEvent::Resize)
            empty_->setGeometry(list_->viewport()->rect());
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The event was sent to the viewport, so its position is in the coordinates that
            // indexAt and visualRect use.
            const QPoint at = mouse->position().toPoint();
            const QModelIndex index = list_->indexAt(at);
            const auto* row = index.isValid() ? rows_->folderRow(index.row()) : nullptr;
            if (row != nullptr && row->hasChildren && mouse->button() == Qt::LeftButton &&
                FolderSidebarDelegate::chevronRect(list_->visualRect(index), row->depth).contains(at)) {
                // A double click arrives as a press and then a double-click event; toggling on
                // both would undo the first. Both are swallowed, so a click on the chevron doesn't
                // select the row.
                if (event->type() == QEvent::MouseButtonPress)
                    toggleExpansion(row->path);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Any of these runs changes the files or the data a plan is built from, so the menu's actions are
// greyed out meanwhile.
bool FolderSidebar::folderActionsDisabled() const
{
    const auto& model = *context_.model;
    return model.isScanning.value() || model.isPromoting.value() || model.isUpdatingDatabase.value() ||
           model.isCleaningUp.value() || model.isPreparingFolderAction.value();
}

std::vector<ActionMenuItem> FolderSidebar::folderMenuItems(const std::string& folder)
{
    const bool enabled = !folderActionsDisabled();
    // The entries' actions may be called after the sidebar is gone; the guarded pointer is then
    // null and nothing happens.
    QPointer<FolderSidebar> self(this);
    auto item = [&](const QString& title, FolderAction action) {
        ActionMenuItem entry;
        entry.title = title;
        entry.enabled = enabled;
        entry.action = [self, folder, action] {
            if (self)
                self->requestFolderAction(folder, action);
        };
        return entry;
    };
    return {
        item(tr("Clean Duplicates in This Folder…"), FolderAction::clean),
        item(tr("Clean Duplicates of Originals in This Folder…"), FolderAction::originals),
        item(tr("Mark Files Here as Primary…"), FolderAction::primary),
    };
}

void FolderSidebar::showContextMenu(const QPoint& at)
{
    const QModelIndex index = list_->indexAt(at);
    const auto* row = index.isValid() ? rows_->folderRow(index.row()) : nullptr;
    // "All Sources" and the empty area below the rows have no folder to act on, so no menu opens
    // there.
    if (row == nullptr)
        return;
    makeActionMenu(folderMenuItems(row->path), this)->popup(list_->viewport()->mapToGlobal(at));
}

// --- Folder actions ---

void FolderSidebar::requestFolderAction(const std::string& folder, FolderAction action)
{
    // The plan arrives later; the sidebar may be gone by then.
    std::weak_ptr<bool> alive = alive_;
    auto& model = *context_.model;
    // Each branch stores the reply in its own request and presents it from there. The closing
    // handler clears the request, and a newer reply of the same kind overwrites it.
    switch (action) {
    case FolderAction::clean:
        model.cleanupSummary(folder, [this, alive, folder](CleanupSummary summary) {
            if (!alive.lock())
                return;
            cleanRequest_.emplace(folder, std::move(summary));
            presentClean();
        });
        break;
    case FolderAction::originals:
        model.originalsCleanupPlan(folder, [this, alive](OriginalsCleanupPlan plan) {
            if (!alive.lock())
                return;
            originalsRequest_ = std::move(plan);
            presentOriginals();
        });
        break;
    case FolderAction::primary:
        model.primaryPlan(folder, [this, alive](PrimaryPlan plan) {
            if (!alive.lock())
                return;
            primaryRequest_ = std::move(plan);
            presentPrimary();
        });
        break;
    }
}

// With files to process the text asks for confirmation; with none it is the refusal, if the
// context supplies such a text. `mode` must be the one the cleanup will run with, or the words
// won't match the deed.
CleanupWording FolderSidebar::wordingFor(const CleanupSummary& summary,
                                         std::optional<AppSettings::CleanupMode> mode) const
{
    CleanupWording wording;
    if (!summary.filesToProcess.empty())
        wording.confirmation = context_.model->cleanupConfirmationText(summary, mode);
    else if (context_.refusalText)
        wording.refusal = context_.refusalText(summary);
    return wording;
}

// When the model has a warning about clones for the stored mode, returns that warning and trash as
// the mode to use instead. The blank line after it sets it apart from the message that follows.
// Without a warning both parts are empty and the stored mode holds.
std::pair<std::optional<std::string>, std::optional<AppSettings::CleanupMode>>
FolderSidebar::clonesUnavailable(const CleanupSummary& summary) const
{
    auto warning = context_.model->clonesUnavailableText(summary, storedCleanupMode());
    if (!warning)
        return {};
    return {*warning + "\n\n", AppSettings::CleanupMode::trash};
}

void FolderSidebar::presentClean()
{
    if (!cleanRequest_)
        return;
    const auto& [folder, summary] = *cleanRequest_;
    const QString title = qtText(folderCleanTitle(folder, summary));
    const auto [noClones, fixedMode] = clonesUnavailable(summary);
    const QString message =
        qtText(noClones.value_or("") + folderCleanMessage(summary, wordingFor(summary, fixedMode)));
    std::weak_ptr<bool> alive = alive_;
    // Runs when the alert or sheet is done. The weak pointer is tested before the member is
    // touched, since the sidebar can go first.
    auto closed = [this, alive] {
        if (alive.lock())
            cleanRequest_.reset();
    };
    // Nothing to process: the message explains why, and an alert with a single OK replaces the
    // sheet, so no cleanup can start from it.
    if (summary.filesToProcess.empty()) {
        Alert alert{title, message, {{tr("OK"), Alert::Role::accept}}, 0, Alert::Icon::information};
        context_.alerts->present(alert, [closed](int) { closed(); });
        return;
    }
    std::weak_ptr<GeminorModel> weakModel = context_.model;
    // The action gets its own copies of the folder and summary, because cleanRequest_ is cleared
    // when the sheet finishes. A fixed mode also changes the button to "Move to Trash", so the
    // user sees what will happen.
    SheetRequest request{title, message, summary, fixedMode ? tr("Move to Trash") : tr("OK"), false,
                         [weakModel, folder = folder, summary = summary, fixedMode = fixedMode] {
                             if (auto model = weakModel.lock())
                                 model->performCleanup(fixedMode.value_or(storedCleanupMode()), folder, summary, false);
                         }};
    presentSheet(std::move(request), closed);
}

void FolderSidebar::presentOriginals()
{
    if (!originalsRequest_)
        return;
    const auto& plan = *originalsRequest_;
    const QString title = qtText(originalsTitle(plan));
    // Works as in presentClean, with the summary taken from inside the plan; the whole plan goes
    // back to the model on acceptance.
    const auto [noClones, fixedMode] = clonesUnavailable(plan.summary);
    const QString message =
        qtText(noClones.value_or("") + originalsMessage(plan, wordingFor(plan.summary, fixedMode)));
    std::weak_ptr<bool> alive = alive_;
    auto closed = [this, alive] {
        if (alive.lock())
            originalsRequest_.reset();
    };
    if (plan.summary.filesToProcess.empty()) {
        Alert alert{title, message, {{tr("OK"), Alert::Role::accept}}, 0, Alert::Icon::information};
        context_.alerts->present(alert, [closed](int) { closed(); });
        return;
    }
    // A weak pointer, so an open sheet doesn't keep the model alive; if the model is gone,
    // accepting does nothing.
    std::weak_ptr<GeminorModel> weakModel = context_.model;
    SheetRequest request{title, message, plan.summary, fixedMode ? tr("Move to Trash") : tr("OK"), true,
                         [weakModel, plan = plan, fixedMode = fixedMode] {
                             if (auto model = weakModel.lock())
                                 model->cleanOriginals(plan, fixedMode.value_or(storedCleanupMode()));
                         }};
    presentSheet(std::move(request), closed);
}

void FolderSidebar::presentPrimary()
{
    if (!primaryRequest_)
        return;
    const auto& plan = *primaryRequest_;
    Alert alert;
    alert.title = qtText(primaryTitle(plan));
    alert.message = qtText(primaryMessage(plan));
    alert.icon = Alert::Icon::information;
    const bool changes = !plan.changes.empty();
    if (changes) {
        alert.buttons = {{tr("Cancel"), Alert::Role::reject}, {tr("OK"), Alert::Role::accept}};
        // An index into `buttons`: 0 is Cancel and 1 is OK. The handler below compares with the
        // same number, so the order must not change alone.
        alert.defaultButton = 1;
    } else {
        alert.buttons = {{tr("OK"), Alert::Role::accept}};
    }
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<GeminorModel> weakModel = context_.model;
    context_.alerts->present(alert, [this, alive, weakModel, changes, plan = plan](int button) {
        if (alive.lock())
            primaryRequest_.reset();
        // Without changes the single OK has index 0 and nothing is prepared. The work needs only
        // the model and the copied plan, so it goes ahead even if the sidebar is gone.
        if (changes && button == 1) {
            if (auto model = weakModel.lock())
                model->prepareFolderAction(plan);
        }
    });
}

// `closed` runs once the sheet finishes, however it was answered, so the request behind it doesn't
// linger.
void FolderSidebar::presentSheet(SheetRequest request, std::function<void()> closed)
{
    QDialog* dialog = context_.sheets ? context_.sheets(std::move(request), window()) : nullptr;
    // With no sheet factory, or one that returns no dialog, there will be no finished signal, so
    // the request is cleared at once.
    if (dialog == nullptr) {
        closed();
        return;
    }
    sheet_ = dialog;
    connect(dialog, &QDialog::finished, this, [closed = std::move(closed)](int) { closed(); });
}

}  // namespace geminor::app
