/*
 * Shows duplicate groups in a four-column table and keeps its selection and sort indicator in step
 * with two bound values. The coordinator's update hands the list to the model, then pushes the
 * bound sort order and selection into the view; clicks and typed searches travel the other way,
 * through selectionChanged and sortClicked. The applying_ flag separates the two directions, so a
 * change pushed into the view is not written back as if the user had made it. Sorting happens
 * elsewhere: a header click only sets a new order. The model borrows the list, so its owner must
 * keep it alive until the next reset.
 */
#include "GroupsTable.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>
#include <utility>

#include "app/Views/ViewStyle.h"
#include "platform/ByteCountFormatter.h"

namespace geminor::app {

// An entry's position is its section number in the header, in columnAt and in the sort indicator,
// so reordering the entries reorders the table. Wasted, for example, is section 3: it starts 75
// wide, is held between 55 and 120, and sorts descending on the first click.
const std::array<GroupsColumnInfo, 4>& groupsColumns()
{
    static const std::array<GroupsColumnInfo, 4> columns = {{
        {GroupsColumn::name, "name", "Name", 80, 300, 10000, Qt::AscendingOrder, SortKey::Field::assetName},
        {GroupsColumn::copies, "copies", "Copies", 45, 60, 80, Qt::DescendingOrder, SortKey::Field::copyCount},
        {GroupsColumn::size, "size", "Size", 55, 75, 120, Qt::DescendingOrder, SortKey::Field::totalSize},
        {GroupsColumn::wasted, "wasted", "Wasted", 55, 75, 120, Qt::DescendingOrder, SortKey::Field::wastedSize},
    }};
    return columns;
}

namespace {

// Answers null outside 0 to 3, which also covers the -1 that an invalid index gives as its column.
const GroupsColumnInfo* columnAt(int section)
{
    if (section < 0 || section >= static_cast<int>(groupsColumns().size()))
        return nullptr;
    return &groupsColumns()[static_cast<std::size_t>(section)];
}

QColor wastedColour()
{
    // The system orange of the platform's light and dark palettes alike.
    return QColor(255, 149, 0);
}

}  // namespace

GroupsTableModel::GroupsTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// Takes a borrowed pointer, null meaning an empty table. The row count is fixed here and the id
// index is emptied, to be rebuilt on the next rowOf; keeping it would lead to rows of the previous
// list.
void GroupsTableModel::reset(const std::vector<std::shared_ptr<const DuplicateGroup>>* groups)
{
    beginResetModel();
    groups_ = groups;
    rows_ = groups ? static_cast<int>(std::min<std::size_t>(groups->size(), static_cast<std::size_t>(INT32_MAX))) : 0;
    rowByID_.clear();
    indexBuilt_ = false;
    endResetModel();
}

// Null for a row out of range, so callers check the result before use. The group still belongs to
// the list.
const DuplicateGroup* GroupsTableModel::group(int row) const
{
    // The size check guards a list replaced behind the table's back.
    if (groups_ == nullptr || row < 0 || row >= rows_ || static_cast<std::size_t>(row) >= groups_->size())
        return nullptr;
    return (*groups_)[static_cast<std::size_t>(row)].get();
}

// The first lookup after a reset walks all rows once to fill the index; later ones are hash
// lookups. An id that is not in the list gives nullopt.
std::optional<int> GroupsTableModel::rowOf(const std::string& id) const
{
    if (!indexBuilt_) {
        rowByID_.reserve(static_cast<std::size_t>(rows_));
        for (int row = 0; row < rows_; ++row) {
            if (const auto* shown = group(row))
                rowByID_.emplace(shown->id, row);  // the first of equal ids wins
        }
        indexBuilt_ = true;
    }
    auto found = rowByID_.find(id);
    if (found == rowByID_.end())
        return std::nullopt;
    return found->second;
}

// Qt's table convention: a valid parent is a cell, and cells have no children.
int GroupsTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int GroupsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(groupsColumns().size());
}

QVariant GroupsTableModel::data(const QModelIndex& index, int role) const
{
    const auto* column = columnAt(index.column());
    const auto* shown = group(index.row());
    if (column == nullptr || shown == nullptr)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        // Counts the display texts produced, not the cells on screen: a cell that is asked for
        // twice counts twice.
        ++cellsMade_;
        switch (column->column) {
        case GroupsColumn::name:
            return shownName(shown->assetName);
        case GroupsColumn::copies:
            return QString::number(shown->copyCount);
        case GroupsColumn::size:
            return qtText(platform::ByteCountFormatter::string(shown->totalSize));
        case GroupsColumn::wasted:
            return qtText(platform::ByteCountFormatter::string(shown->wastedSize));
        }
        return {};
    case Qt::DecorationRole:
        if (column->column == GroupsColumn::name && icon)
            return icon(qtText(shown->fileExtension));
        return {};
    case Qt::ToolTipRole:
        // A name cut short by the column can still be read, never as markup.
        if (column->column == GroupsColumn::name)
            return plainToolTip(shownName(shown->assetName));
        return {};
    case Qt::TextAlignmentRole:
        if (column->column == GroupsColumn::size || column->column == GroupsColumn::wasted)
            return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
        return static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
        if (column->column == GroupsColumn::wasted)
            return wastedColour();
        return {};
    default:
        return {};
    }
}

// Vertical headers and unknown sections fall back to Qt's defaults.
QVariant GroupsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    const auto* column = columnAt(section);
    if (orientation != Qt::Horizontal || column == nullptr)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (role) {
    case Qt::DisplayRole:
        return tr(column->title);
    // QHeaderView reads this role when a column is first clicked, so Name starts ascending and the
    // three figure columns start descending.
    case Qt::InitialSortOrderRole:
        return static_cast<int>(column->firstOrder);
    case Qt::TextAlignmentRole:
        if (column->column == GroupsColumn::size || column->column == GroupsColumn::wasted)
            return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
        return static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

GroupsTable::GroupsTable(QWidget* parent) : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setIconSize(QSize(20, 20));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setSortingEnabled(false);  // the model sorts; the header only shows and asks
    auto* rows = verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(24);
    rows->setDefaultSectionSize(24);
    auto* header = horizontalHeader();
    header->setSortIndicatorShown(true);
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    connect(this, &QWidget::customContextMenuRequested, this, &GroupsTable::openMenu);
}

// Empty both without a provider and when the provider has nothing to copy.
QString GroupsTable::copyText() const
{
    if (!copyTextProvider)
        return {};
    const auto text = copyTextProvider();
    return text ? qtText(*text) : QString();
}

void GroupsTable::keyPressEvent(QKeyEvent* event)
{
    // Hidden behind the folders list, keys that still reach the table must not move it.
    if (!isVisible()) {
        event->ignore();
        return;
    }
    // The view's own Copy would take the text of the current cell.
    if (event == QKeySequence::Copy) {
        // With nothing to copy the clipboard keeps its content, yet the event is still accepted so
        // that the view's own Copy does not run.
        if (const auto text = copyText(); !text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void GroupsTable::mousePressEvent(QMouseEvent* event)
{
    // A right-click opens the menu of the row under the pointer and leaves the selection alone.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    // A left click below the last row deselects. userSelected(nullopt) follows clearSelection so
    // that the coordinator compares the binding even if the view had no selection to clear and
    // emitted nothing.
    if (event->button() == Qt::LeftButton && !indexAt(event->position().toPoint()).isValid()) {
        clearSelection();
        emit userSelected(std::nullopt);
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

// Only the start of the asset name counts; the figures take no part.
void GroupsTable::keyboardSearch(const QString& search)
{
    auto* rows = qobject_cast<GroupsTableModel*>(model());
    if (rows == nullptr || search.isEmpty())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Keys that follow each other within Qt's keyboard input interval extend the search text; a
    // longer pause starts a new one. The time is stored before the row check, so keys that find
    // nothing count as well.
    const bool continues = now - lastSearchAt_ <= QApplication::keyboardInputInterval();
    lastSearchAt_ = now;
    search_ = continues ? search_ + search : search;
    const int count = rows->rowCount();
    if (count == 0)
        return;
    const auto current = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    int start = current.isEmpty() ? 0 : current.front().row();
    // A new search looks from the row after the selected one.
    if (!continues)
        start += 1;
    // Visits each row once, wrapping at the end. With 5 rows and row 3 selected, a new search
    // tries 4, 0, 1, 2, 3. A continued one starts at row 3 itself, so typing "a" and then "b"
    // stays on a row that begins with "ab". Without a match the selection stays as it is.
    for (int step = 0; step < count; ++step) {
        const int row = (start + step) % count;
        const auto* shown = rows->group(row);
        if (shown != nullptr && qtText(shown->assetName).startsWith(search_, Qt::CaseInsensitive)) {
            emit userSelected(row);
            return;
        }
    }
}

// Below the last row rowAt gives -1, which popUpMenu ignores.
void GroupsTable::openMenu(const QPoint& position)
{
    popUpMenu(rowAt(position.y()), position);
}

void GroupsTable::openMenuForRow(int row)
{
    if (row < 0 || model() == nullptr || row >= model()->rowCount())
        return;
    // Scrolling comes first because visualRect depends on the scroll position. The menu then opens
    // at the cell's bottom edge, 28 pixels in from its left: the icon's 20 plus 8.
    scrollTo(model()->index(row, 0));
    const QRect cell = visualRect(model()->index(row, 0));
    popUpMenu(row, QPoint(cell.left() + iconSize().width() + 8, cell.bottom()));
}

// Expects the position in viewport coordinates. No menu opens for a negative row, without a
// builder or for an empty item list; in those cases a menu that is already open stays.
void GroupsTable::popUpMenu(int row, const QPoint& position)
{
    if (row < 0 || !menuItemsForRow)
        return;
    const auto items = menuItemsForRow(row);
    if (items.empty())
        return;
    if (menu_)
        menu_->close();
    menu_ = makeActionMenu(items, this);
    menu_->popup(viewport()->mapToGlobal(position));
}

// setModel has to precede the rest: it gives the header its sections and replaces the table's
// selection model, so a connection made earlier would listen to the wrong one.
GroupsTableCoordinator::GroupsTableCoordinator(GroupsTable* table, Bindings bindings, QObject* parent)
    : QObject(parent), table_(table), model_(new GroupsTableModel(this)), bindings_(bindings)
{
    table->setModel(model_);
    auto* header = table->horizontalHeader();
    // The header has one minimum for all sections, so it gets the smallest, 45 for Copies;
    // clampSection enforces the larger ones per column.
    header->setMinimumSectionSize(std::min_element(groupsColumns().begin(), groupsColumns().end(), [](auto& a, auto& b) {
                                      return a.minimumWidth < b.minimumWidth;
                                  })->minimumWidth);
    for (int section = 0; section < static_cast<int>(groupsColumns().size()); ++section) {
        const auto& column = groupsColumns()[static_cast<std::size_t>(section)];
        if (column.column == GroupsColumn::name) {
            header->setSectionResizeMode(section, QHeaderView::Stretch);
        } else {
            header->setSectionResizeMode(section, QHeaderView::Interactive);
            header->resizeSection(section, column.initialWidth);
        }
    }
    connect(header, &QHeaderView::sectionResized, this,
            [this](int section, int, int size) { clampSection(section, size); });
    connect(header, &QHeaderView::sortIndicatorChanged, this, &GroupsTableCoordinator::sortClicked);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &GroupsTableCoordinator::selectionChanged);
    // selectRow normally reaches selectionChanged through the selection model. The explicit call
    // covers a row that was already selected, where no signal comes; when the binding already
    // matches it does nothing.
    connect(table, &GroupsTable::userSelected, this, [this](std::optional<int> row) {
        if (!table_)
            return;
        if (row) {
            table_->selectRow(*row);
            table_->scrollTo(model_->index(*row, 0));
        }
        selectionChanged();
    });
    applying_ = true;
    pushSortOrder();
    applying_ = false;
}

// Runs on the model's side of the exchange, with applying_ set throughout. The list is replaced
// only on a new version, so a different list must bring a different version or the table keeps the
// old pointer. Sort order and selection are compared on each call, since they can change without
// the list.
void GroupsTableCoordinator::clampSection(int section, int size)
{
    const auto* column = columnAt(section);
    if (column == nullptr || column->column == GroupsColumn::name || !table_)
        return;
    // resizeSection emits sectionResized again and so re-enters here, but the second call finds
    // the size within range and stops. Dragging Size to 150 sets 120; the repeat with 120 changes
    // nothing. Name is left out because it stretches to fill the remaining width.
    const int clamped = std::clamp(size, column->minimumWidth, column->maximumWidth);
    if (clamped != size)
        table_->horizontalHeader()->resizeSection(section, clamped);
}

void GroupsTableCoordinator::update(const std::vector<std::shared_ptr<const DuplicateGroup>>* groups,
                                    std::int64_t version, std::int64_t filterVersion)
{
    if (!table_)
        return;
    applying_ = true;
    if (version != version_) {
        version_ = version;
        model_->reset(groups);
        // Only a new list under a new filter returns to the top; a new version alone does not. A
        // filter version that arrives without a new list is not stored, so the next new list still
        // scrolls.
        if (filterVersion != filterVersion_) {
            filterVersion_ = filterVersion;
            if (model_->rowCount() > 0)
                table_->scrollToTop();
        }
    }
    pushSortOrder();
    // Comes after the reset, which drops the view's selection without a selectionChanged signal,
    // and after scrollToTop, so the wanted row ends up in view.
    pushSelection();
    applying_ = false;
}

// Selection is compared by group id, not by row, because a row number means another group once the
// list is replaced.
std::optional<std::string> GroupsTableCoordinator::selectedID() const
{
    if (!table_ || table_->selectionModel() == nullptr)
        return std::nullopt;
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    const auto* shown = model_->group(rows.front().row());
    return shown ? std::optional<std::string>(shown->id) : std::nullopt;
}

// Finds the wanted id's row in the current list and selects it. An id that is not in the list
// clears the view but leaves the binding unchanged, so the group is selected again if a later list
// contains it.
void GroupsTableCoordinator::pushSelection()
{
    if (!table_ || bindings_.selection == nullptr)
        return;
    const auto& wanted = bindings_.selection->value();
    if (selectedID() == wanted)
        return;
    // Saves and restores the flag instead of setting it to false, since update already holds it
    // true and still needs it afterwards.
    const bool wasApplying = std::exchange(applying_, true);
    const auto row = wanted ? model_->rowOf(*wanted) : std::nullopt;
    if (row) {
        table_->selectRow(*row);
        table_->scrollTo(model_->index(*row, 0));
    } else {
        table_->clearSelection();
    }
    applying_ = wasApplying;
}

// Keys that match no column are passed over, and an order without a matching key leaves the
// indicator alone. With the keys wastedSize reverse, then assetName forward, section 3 shows
// descending and the second key is not shown.
void GroupsTableCoordinator::pushSortOrder()
{
    if (!table_ || bindings_.sortOrder == nullptr)
        return;
    auto* header = table_->horizontalHeader();
    // The header shows one column: the first key a column sorts by.
    for (const auto& key : bindings_.sortOrder->value()) {
        for (std::size_t section = 0; section < groupsColumns().size(); ++section) {
            if (groupsColumns()[section].field != key.field)
                continue;
            const auto order = key.direction == SortKey::Direction::forward ? Qt::AscendingOrder : Qt::DescendingOrder;
            // Setting the indicator emits sortIndicatorChanged, which leads to sortClicked;
            // without the flag, that would replace an order of several keys with the single one
            // shown.
            if (header->sortIndicatorSection() != static_cast<int>(section) || header->sortIndicatorOrder() != order) {
                const bool wasApplying = std::exchange(applying_, true);
                header->setSortIndicator(static_cast<int>(section), order);
                applying_ = wasApplying;
            }
            return;
        }
    }
}

// Writes the view's selection to the binding, nullopt when no row is selected. The comparison
// keeps the repeated calls for one click from setting the same value twice.
void GroupsTableCoordinator::selectionChanged()
{
    if (applying_ || !table_ || bindings_.selection == nullptr)
        return;
    auto id = selectedID();
    if (id != bindings_.selection->value())
        bindings_.selection->set(std::move(id));
}

// Replaces the whole order with one key, so earlier secondary keys are dropped. The view follows
// when the owner calls update with the newly sorted list.
void GroupsTableCoordinator::sortClicked(int section, Qt::SortOrder order)
{
    if (applying_ || bindings_.sortOrder == nullptr)
        return;
    const auto* column = columnAt(section);
    if (column == nullptr)
        return;  // not a column the sets sort by
    bindings_.sortOrder->set({SortKey{column->field, order == Qt::AscendingOrder ? SortKey::Direction::forward
                                                                                  : SortKey::Direction::reverse}});
}

}  // namespace geminor::app
