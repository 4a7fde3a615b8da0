/*
 * Shows groups of duplicate folders as a tree, with a group's folders and nested groups as the
 * rows below it. New groups or a click on the header lead to the same reload: the open groups' ids
 * are collected, a sorted list of positions is computed, the model is reset with it, and the
 * groups with those ids are opened again. The model's nodes point into a shared, constant vector
 * of groups that the model keeps, and rows below the top level are made when first asked for. One
 * column table gives the sort, the model, the header and the width limits their values, so its
 * order has to match the column enum. The delegate and the type-ahead search read their per-row
 * hints from the model through custom roles.
 */
#include "app/Views/DuplicateFoldersOutline.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QStyledItemDelegate>

#include <algorithm>
#include <array>

#include "app/Views/FolderModeTexts.h"
#include "app/Views/SheetStyle.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "model/TextOrder.h"
#include "platform/ByteCountFormatter.h"
#include "platform/NumberFormatting.h"

namespace geminor::app {

namespace {

// One column's fixed properties. The width must lie between the minimum and the maximum, because
// it serves as the lower bound of a std::clamp whose upper bound is the maximum. The title is read
// as Latin-1.
struct ColumnSpec {
    OutlineColumn column;
    std::string_view identifier;
    const char* title;
    int minimumWidth;
    int width;
    int maximumWidth;
    Qt::SortOrder firstOrder;
};

// Looked up both by header section and by the enum's numeric value, so the entry at position n
// must be the column whose value is n. Moving an entry without the enum would make titles, sort
// keys and identifiers disagree.
constexpr std::array<ColumnSpec, kOutlineColumnCount> kColumns{{
    {OutlineColumn::folder, "folder", "Folder", 120, 360, 10000, Qt::AscendingOrder},
    {OutlineColumn::copies, "copies", "Copies", 45, 60, 90, Qt::DescendingOrder},
    {OutlineColumn::files, "files", "Files", 45, 60, 90, Qt::DescendingOrder},
    {OutlineColumn::size, "size", "Size", 60, 85, 130, Qt::DescendingOrder},
    {OutlineColumn::reclaimable, "reclaimable", "Reclaimable", 60, 85, 130, Qt::DescendingOrder},
}};

// One height for group and copy rows alike, which is what lets the view turn on uniform row
// heights.
constexpr int kRowHeight = 24;

// Null for a section outside the table, such as the -1 that an invalid index gives as its column;
// callers test for it instead of checking the range themselves.
const ColumnSpec* outlineColumnSpec(int section)
{
    if (section < 0 || section >= kOutlineColumnCount)
        return nullptr;
    return &kColumns[static_cast<std::size_t>(section)];
}

std::string firstFolderName(const DuplicateFolderGroup& group)
{
    // A group without folders has no name to show rather than no row.
    return group.folders.empty() ? std::string() : folderDisplayName(group.folders.front());
}

// Copy rows keep the end of their long paths in view; group rows their start.
class OutlineDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        auto size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(kRowHeight);
        return size;
    }

protected:
    // The base call fills the option from the index first, so the elide mode must be set after it
    // or it would be overwritten. A model that gives no value for the role leaves the view's own
    // mode in place.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const auto elide = index.data(DuplicateFoldersOutlineModel::elideRole);
        if (elide.isValid())
            option->textElideMode = static_cast<Qt::TextElideMode>(elide.toInt());
    }
};

}  // namespace

// Compares the identifiers exactly, case included; an unknown one gives nullopt, so the caller
// chooses the fallback.
std::optional<OutlineColumn> outlineColumnNamed(std::string_view identifier)
{
    for (const auto& spec : kColumns) {
        if (spec.identifier == identifier)
            return spec.column;
    }
    return std::nullopt;
}

std::string_view outlineColumnIdentifier(OutlineColumn column)
{
    return kColumns[static_cast<std::size_t>(column)].identifier;
}

// Returns positions into the vector and leaves the groups where they are. Groups with equal keys
// keep their given order in both directions: reclaimable sizes 5, 9, 5 give 1, 0, 2 descending and
// 0, 2, 1 ascending. Nested groups are not sorted here; they stay in the order their parent holds
// them.
std::vector<std::size_t> sortedFolderGroupOrder(const std::vector<DuplicateFolderGroup>& groups, OutlineColumn column,
                                                Qt::SortOrder order)
{
    std::vector<std::size_t> indices(groups.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = i;
    // Computes each key once, before sorting. The keys stay at their group's original position
    // while only the indices move, so keys[a] is right at any stage of the sort.
    const auto sortBy = [&](const auto& keyOf) {
        using Key = std::decay_t<decltype(keyOf(groups.front()))>;
        std::vector<Key> keys;
        keys.reserve(groups.size());
        for (const auto& group : groups)
            keys.push_back(keyOf(group));
        // Descending swaps the operands instead of reversing an ascending result, since a reversal
        // would also turn round groups with equal keys.
        if (order == Qt::AscendingOrder)
            std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        else
            std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return keys[b] < keys[a]; });
    };
    if (groups.empty())
        return indices;
    switch (column) {
    case OutlineColumn::folder:
        // One collation key per group, so the sort compares bytes.
        sortBy([](const DuplicateFolderGroup& group) { return localizedSortKey(firstFolderName(group)); });
        break;
    case OutlineColumn::copies:
        sortBy([](const DuplicateFolderGroup& group) { return group.folders.size(); });
        break;
    case OutlineColumn::files:
        sortBy([](const DuplicateFolderGroup& group) { return group.fileCount; });
        break;
    case OutlineColumn::size:
        sortBy([](const DuplicateFolderGroup& group) { return group.size; });
        break;
    case OutlineColumn::reclaimable:
        sortBy([](const DuplicateFolderGroup& group) { return group.reclaimable; });
        break;
    }
    return indices;
}

// --- Model ---

DuplicateFoldersOutlineModel::DuplicateFoldersOutlineModel(QObject* parent) : QAbstractItemModel(parent) {}

// Replaces the whole tree. Each entry of the order must be a valid position in the groups, as it
// is not checked; null groups leave the model empty. Only top-level nodes are made here, and
// indexes handed out earlier are no longer usable.
void DuplicateFoldersOutlineModel::reset(std::shared_ptr<const std::vector<DuplicateFolderGroup>> groups,
                                         const std::vector<std::size_t>& order)
{
    beginResetModel();
    roots_.clear();
    groups_ = std::move(groups);
    if (groups_) {
        roots_.reserve(order.size());
        for (const auto index : order) {
            auto node = std::make_unique<Node>();
            // Points into the vector that groups_ keeps alive. The vector is constant, so its
            // elements do not move while the nodes exist.
            node->group = &(*groups_)[index];
            node->row = static_cast<int>(roots_.size());
            roots_.push_back(std::move(node));
        }
    }
    endResetModel();
}

// Null stands for the invisible root as well as for an index of another model, so callers that
// need a real row must check for it.
const DuplicateFoldersOutlineModel::Node* DuplicateFoldersOutlineModel::node(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    return static_cast<const Node*>(index.internalPointer());
}

// Makes a group's child nodes on the first call and returns the same ones afterwards. Qt's const
// queries end up here, hence the const_cast to fill them in. Folders come first, then nested
// groups: two folders and one nested group give copy rows 0 and 1 and a group row 2.
const std::vector<std::unique_ptr<DuplicateFoldersOutlineModel::Node>>& DuplicateFoldersOutlineModel::childrenOf(
    const Node* parent) const
{
    if (parent == nullptr)
        return roots_;
    auto* owner = const_cast<Node*>(parent);
    // Copy rows are leaves and are never filled. The flag, not an empty list, records that the
    // work was done, and collectExpanded reads it to tell whether a group was ever looked into.
    if (!owner->childrenMade && !owner->folder) {
        owner->childrenMade = true;
        const auto& group = *owner->group;
        owner->children.reserve(group.folders.size() + group.children.size());
        for (const auto& folder : group.folders) {
            auto child = std::make_unique<Node>();
            child->group = owner->group;
            child->folder = folder;
            child->parent = owner;
            child->row = static_cast<int>(owner->children.size());
            owner->children.push_back(std::move(child));
        }
        for (const auto& nested : group.children) {
            // No folder is set on this node, which is what marks it as a group row that can be
            // opened in its turn.
            auto child = std::make_unique<Node>();
            child->group = &nested;
            child->parent = owner;
            child->row = static_cast<int>(owner->children.size());
            owner->children.push_back(std::move(child));
        }
    }
    return owner->children;
}

QModelIndex DuplicateFoldersOutlineModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column < 0 || column >= kOutlineColumnCount || row < 0)
        return {};
    const auto& rows = childrenOf(node(parent));
    if (static_cast<std::size_t>(row) >= rows.size())
        return {};
    // The index carries the node's bare address. Nodes are held by unique_ptr, so that address
    // survives until the next reset.
    return createIndex(row, column, rows[static_cast<std::size_t>(row)].get());
}

// The parent index is always in column 0, because rowCount and hasChildren give children to that
// column alone. Top-level rows have no parent node and return an invalid index.
QModelIndex DuplicateFoldersOutlineModel::parent(const QModelIndex& child) const
{
    const auto* item = node(child);
    if (item == nullptr || item->parent == nullptr)
        return {};
    return createIndex(item->parent->row, 0, item->parent);
}

// Asking for a group's count makes its child nodes, so call it only for groups whose rows are
// really wanted.
int DuplicateFoldersOutlineModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return 0;
    const auto* item = node(parent);
    if (item != nullptr && item->folder)
        return 0;
    return static_cast<int>(childrenOf(item).size());
}

int DuplicateFoldersOutlineModel::columnCount(const QModelIndex&) const { return kOutlineColumnCount; }

// A group row is always expandable and makes its rows only once opened.
bool DuplicateFoldersOutlineModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return !roots_.empty();
    // Answers from the node alone. Going through rowCount would make the children of each row the
    // view merely draws an expander for.
    const auto* item = node(parent);
    return item != nullptr && parent.column() == 0 && !item->folder;
}

// A copy row's node carries its enclosing group too, so the folder being set, not the group, tells
// the two kinds of row apart.
QVariant DuplicateFoldersOutlineModel::data(const QModelIndex& index, int role) const
{
    const auto* item = node(index);
    const auto* spec = outlineColumnSpec(index.column());
    if (item == nullptr || spec == nullptr)
        return {};
    const auto& group = *item->group;
    const bool copyRow = item->folder.has_value();
    switch (role) {
    case Qt::DisplayRole:
        // Copy rows show only their path; the figures belong to the group and stay blank here.
        if (copyRow)
            return spec->column == OutlineColumn::folder ? shownName(*item->folder) : QString();
        switch (spec->column) {
        case OutlineColumn::folder:
            return shownName(firstFolderName(group));
        case OutlineColumn::copies:
            return QString::number(group.folders.size());
        case OutlineColumn::files:
            return qtText(platform::groupedInteger(group.fileCount));
        case OutlineColumn::size:
            return qtText(platform::ByteCountFormatter::string(group.size));
        case OutlineColumn::reclaimable:
            return qtText(platform::ByteCountFormatter::string(group.reclaimable));
        }
        return {};
    case Qt::ToolTipRole: {
        if (spec->column != OutlineColumn::folder)
            return {};
        if (copyRow)
            return plainToolTip(shownName(*item->folder));
        // A group's tooltip lists its folders one to a line, while the cell itself names just the
        // first.
        QStringList all;
        for (const auto& folder : group.folders)
            all << shownName(folder);
        return plainToolTip(all.join(QLatin1Char('\n')));
    }
    case Qt::DecorationRole:
        if (spec->column == OutlineColumn::folder) {
            static const QIcon folderIcon = symbolIcon("folder");
            return folderIcon;
        }
        return {};
    case Qt::TextAlignmentRole:
        // Figures line up on their last digit, as in the groups table.
        if (spec->column != OutlineColumn::folder)
            return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case Qt::ForegroundRole:
        if (spec->column == OutlineColumn::reclaimable)
            return standardColour("orange", nullptr);
        return {};
    // Read by the delegate, and given for every column.
    case elideRole:
        return static_cast<int>(copyRow ? Qt::ElideLeft : Qt::ElideRight);
    // The text keyboardSearch matches against: the folder's display name even on a copy row, whose
    // cell shows the path instead. Other columns give nothing, so the search has to stay in the
    // Folder column.
    case typeSelectRole:
        if (spec->column != OutlineColumn::folder)
            return {};
        return qtText(copyRow ? folderDisplayName(*item->folder) : firstFolderName(group));
    default:
        return {};
    }
}

QVariant DuplicateFoldersOutlineModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    const auto* spec = outlineColumnSpec(section);
    if (orientation != Qt::Horizontal || spec == nullptr)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(spec->title);
    // The header's first click on a column sorts in this direction.
    if (role == Qt::InitialSortOrderRole)
        return static_cast<int>(spec->firstOrder);
    return {};
}

Qt::ItemFlags DuplicateFoldersOutlineModel::flags(const QModelIndex& index) const
{
    if (node(index) == nullptr)
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// --- View ---

DuplicateFoldersOutlineView::DuplicateFoldersOutlineView(QWidget* parent)
    : QTreeView(parent), model_(new DuplicateFoldersOutlineModel(this))
{
    setObjectName(QStringLiteral("duplicateFoldersOutline"));
    // The model comes before the header setup below, since the header has no sections to size
    // until it is set.
    setModel(model_);
    setItemDelegate(new OutlineDelegate(this));
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The view may measure one row and use its height for the rest; this holds because the
    // delegate returns a fixed height.
    setUniformRowHeights(true);
    setWordWrap(false);
    setIconSize(QSize(16, 16));
    setAllColumnsShowFocus(true);
    setSortingEnabled(false);  // the view sorts the groups itself; the header only asks
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &DuplicateFoldersOutlineView::openMenu);

    auto* columns = header();
    columns->setStretchLastSection(false);
    columns->setSectionsClickable(true);
    columns->setSortIndicatorShown(true);
    columns->setHighlightSections(false);
    // This limit applies to the whole header, so it takes the smallest minimum in the table, 45.
    // Columns with a higher one, such as Size with 60, are held to it by clampSection.
    columns->setMinimumSectionSize(kColumns[1].minimumWidth);
    for (int section = 0; section < kOutlineColumnCount; ++section) {
        const auto& spec = kColumns[static_cast<std::size_t>(section)];
        if (spec.column == OutlineColumn::folder) {
            // Only the Folder column follows the view's width.
            columns->setSectionResizeMode(section, QHeaderView::Stretch);
        } else {
            columns->setSectionResizeMode(section, QHeaderView::Interactive);
            // Wide enough for its title beside the sort arrow in the
            // desktop's font ("Reclaimable"), within the column's bounds.
            const int fitted = std::clamp(columns->sectionSizeHint(section), spec.width, spec.maximumWidth);
            // For Reclaimable, a title needing 70 gives 85, one needing 100 gives 100 and one
            // needing 150 gives 130.
            columns->resizeSection(section, fitted);
        }
    }
    // The largest reclaimable space first.
    columns->setSortIndicator(static_cast<int>(OutlineColumn::reclaimable), Qt::DescendingOrder);
    // Both connections are made after the initial widths and sort indicator are set, so building
    // the view triggers neither a clamp nor a reload.
    connect(columns, &QHeaderView::sectionResized, this,
            [this](int section, int, int size) { clampSection(section, size); });
    // Sorts the same shared groups again without copying them; the reload reads the new column and
    // direction from the header.
    connect(columns, &QHeaderView::sortIndicatorChanged, this,
            [this](int, Qt::SortOrder) { reloadGroups(model_->groups()); });
}

// The version alone decides whether the groups are taken: the same number skips the copy and the
// reset, so a caller must pass a different one whenever the groups change. The menu builder is
// replaced in either case, so menus use the latest one.
void DuplicateFoldersOutlineView::update(const std::vector<DuplicateFolderGroup>& groups, std::int64_t version,
                                         MenuBuilder menuItems)
{
    menuItems_ = std::move(menuItems);
    if (version == version_)
        return;
    version_ = version;
    reloadGroups(std::make_shared<const std::vector<DuplicateFolderGroup>>(groups));
}

// Open groups are noted before the reset, which makes the view forget them, and are matched by id
// because rows and node addresses change. Taking the pointer by value keeps the groups alive even
// when they are the model's own, handed back for a new sort.
void DuplicateFoldersOutlineView::reloadGroups(std::shared_ptr<const std::vector<DuplicateFolderGroup>> groups)
{
    std::unordered_set<std::string> expanded;
    collectExpanded({}, expanded);
    std::vector<std::size_t> order;
    if (groups) {
        const auto* spec = outlineColumnSpec(header()->sortIndicatorSection());
        if (spec != nullptr) {
            order = sortedFolderGroupOrder(*groups, spec->column, header()->sortIndicatorOrder());
        } else {
            // With no usable sort section in the header, the groups keep the order they came in.
            order.resize(groups->size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
        }
    }
    model_->reset(std::move(groups), order);
    if (!expanded.empty())
        restoreExpanded({}, expanded);
}

// Only groups the user can see open count: a group inside a collapsed one is
// not recorded.
void DuplicateFoldersOutlineView::collectExpanded(const QModelIndex& parent, std::unordered_set<std::string>& ids) const
{
    // A group whose rows were never made has nothing open inside it, and returning here avoids
    // making them through rowCount. The root has no node and always goes on.
    const auto* parentNode = model_->node(parent);
    if (parentNode != nullptr && !parentNode->childrenMade)
        return;
    const int rows = model_->rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        const auto index = model_->index(row, 0, parent);
        const auto* item = model_->node(index);
        if (item == nullptr || item->folder || !isExpanded(index))
            continue;
        ids.insert(item->group->id);
        collectExpanded(index, ids);
    }
}

// Works from the top down and enters only groups it has just opened, so child nodes are not made
// for the others. An id that no longer occurs is simply never matched.
void DuplicateFoldersOutlineView::restoreExpanded(const QModelIndex& parent, const std::unordered_set<std::string>& ids)
{
    const int rows = model_->rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        const auto index = model_->index(row, 0, parent);
        const auto* item = model_->node(index);
        if (item == nullptr || item->folder || ids.count(item->group->id) == 0)
            continue;
        setExpanded(index, true);
        restoreExpanded(index, ids);
    }
}

// Resizing from here makes the header report again, so this runs a second time with the clamped
// size and then stops. Copies dragged to 200 is set to 90, and the second call finds 90 within 45
// to 90. Folder is left out because it stretches with the view.
void DuplicateFoldersOutlineView::clampSection(int section, int size)
{
    const auto* spec = outlineColumnSpec(section);
    if (spec == nullptr || spec->column == OutlineColumn::folder)
        return;
    const int clamped = std::clamp(size, spec->minimumWidth, spec->maximumWidth);
    if (clamped != size)
        header()->resizeSection(section, clamped);
}

void DuplicateFoldersOutlineView::mousePressEvent(QMouseEvent* event)
{
    // A right-click opens the menu of the row under the pointer, whatever is selected.
    if (event->button() == Qt::RightButton) {
        // Keeping the press from the base class leaves the selection alone; the menu request
        // arrives as a separate event.
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}

// The position is in viewport coordinates, which both indexAt and the mapping to the screen
// expect. Empty space below the rows has no node and opens nothing. The builder gets the enclosing
// group with a folder for a copy row, and the group without a folder for a group row.
void DuplicateFoldersOutlineView::openMenu(const QPoint& position)
{
    const auto* item = model_->node(indexAt(position));
    if (item == nullptr || !menuItems_)
        return;
    const auto items = menuItems_(*item->group, item->folder);
    if (items.empty())
        return;
    // popup() returns at once, so an earlier menu can still be open when the next is asked for.
    if (menu_)
        menu_->close();
    menu_ = makeActionMenu(items, this);
    menu_->popup(viewport()->mapToGlobal(position));
}

// Typing finds a row by its folder's own name, never by the rest of its path.
void DuplicateFoldersOutlineView::keyboardSearch(const QString& search)
{
    // Without rows there would be no valid first index for the search to start from or wrap to.
    if (search.isEmpty() || model_->rowCount() == 0)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Keys typed within the desktop's input interval build up one prefix: "d" and then "o"
    // searches for "do". After a longer pause, "o" starts afresh.
    const bool continues = now - lastSearchAt_ <= QApplication::keyboardInputInterval();
    lastSearchAt_ = now;
    search_ = continues ? search_ + search : search;

    const auto first = model_->index(0, 0);
    // Moves to the Folder column, the only one with search text. A continued search starts on the
    // current row itself, so a row found by "d" stays current if it also matches "do".
    auto start = currentIndex().isValid() ? currentIndex().siblingAtColumn(0) : first;
    // A new search looks from the row after the current one.
    if (!continues && currentIndex().isValid()) {
        start = indexBelow(start);
        if (!start.isValid())
            start = first;
    }
    // Steps through the rows that are open in the tree and goes from the last back to the first;
    // rows inside collapsed groups are not searched.
    auto index = start;
    do {
        if (index.data(DuplicateFoldersOutlineModel::typeSelectRole)
                .toString()
                .startsWith(search_, Qt::CaseInsensitive)) {
            setCurrentIndex(index);
            scrollTo(index);
            return;
        }
        index = indexBelow(index);
        if (!index.isValid())
            index = first;
    } while (index != start);
}

}  // namespace geminor::app
