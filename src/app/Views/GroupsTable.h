#pragma once
// The list of duplicate sets above the detail pane. The model sorts and
// filters; the table shows the published list as it is and reports back
// only what the user does: the row picked and the column order clicked.

#include <QAbstractTableModel>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QTableView>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/Observable.h"
#include "app/Views/ActionMenu.h"
#include "app/WindowManager.h"
#include "model/DuplicateGroup.h"
#include "model/SortOrders.h"

namespace geminor::app {

enum class GroupsColumn { name, copies, size, wasted };

struct GroupsColumnInfo {
    GroupsColumn column;
    const char* rawValue;
    const char* title;
    int minimumWidth;
    int initialWidth;
    int maximumWidth;
    Qt::SortOrder firstOrder;  // what a first click on the header asks for
    SortKey::Field field;
};

// The columns in display order.
const std::array<GroupsColumnInfo, 4>& groupsColumns();

// The table's rows over the model's published list. The list is replaced
// only as a whole, together with a new version, and the coordinator resets
// this model in the same turn, so between resets the rows are a fixed
// snapshot. Cells are made on request, for the rows on screen only.
class GroupsTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GroupsTableModel(QObject* parent = nullptr);

    // `groups` must stay in place until the next reset.
    void reset(const std::vector<std::shared_ptr<const DuplicateGroup>>* groups);
    const DuplicateGroup* group(int row) const;
    // The first row showing the set with this id.
    std::optional<int> rowOf(const std::string& id) const;

    std::function<QIcon(const QString& extension)> icon;
    // How many cells data() has made; the benchmark reads it.
    std::uint64_t cellsMade() const { return cellsMade_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const std::vector<std::shared_ptr<const DuplicateGroup>>* groups_ = nullptr;
    int rows_ = 0;
    // Built at the first lookup after a reset: most resets never need it.
    mutable std::unordered_map<std::string, int> rowByID_;
    mutable bool indexBuilt_ = false;
    mutable std::uint64_t cellsMade_ = 0;
};

// The table view: one or no selected row, a click below the rows clears it;
// Copy puts `copyText` on the clipboard; typing selects by asset name.
class GroupsTable final : public QTableView, public CopyTextSource {
    Q_OBJECT
public:
    explicit GroupsTable(QWidget* parent = nullptr);

    std::function<std::optional<std::string>()> copyTextProvider;
    // The context menu of the row under the pointer; none below the rows.
    std::function<std::vector<ActionMenuItem>(int row)> menuItemsForRow;

    QString copyText() const override;
    void keyboardSearch(const QString& search) override;
    // The open context menu, for the window's tests and screenshots.
    QMenu* contextMenu() const { return menu_; }
    // The menu of a row opened from the keyboard, below the row's name.
    void openMenuForRow(int row);

signals:
    // A row picked by the user (none: the selection was cleared).
    void userSelected(std::optional<int> row);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void openMenu(const QPoint& position);
    void popUpMenu(int row, const QPoint& position);

    QPointer<QMenu> menu_;
    QString search_;
    qint64 lastSearchAt_ = 0;
};

// Pushes the model's list, the selection binding and the sort binding into
// the table, and writes the bindings back only for what the user does.
// Main thread only.
class GroupsTableCoordinator final : public QObject {
    Q_OBJECT
public:
    struct Bindings {
        Observable<std::optional<std::string>>* selection = nullptr;
        Observable<std::vector<SortKey>>* sortOrder = nullptr;
    };

    GroupsTableCoordinator(GroupsTable* table, Bindings bindings, QObject* parent = nullptr);

    // The list on display changes only with a new version; a new filter
    // version that comes with it starts at the top.
    void update(const std::vector<std::shared_ptr<const DuplicateGroup>>* groups, std::int64_t version,
                std::int64_t filterVersion);
    void pushSelection();
    void pushSortOrder();

    GroupsTableModel& model() const { return *model_; }
    GroupsTable& table() const { return *table_; }
    std::int64_t version() const { return version_; }

private:
    void selectionChanged();
    void sortClicked(int section, Qt::SortOrder order);
    void clampSection(int section, int size);
    std::optional<std::string> selectedID() const;

    QPointer<GroupsTable> table_;
    GroupsTableModel* model_ = nullptr;
    Bindings bindings_;
    std::int64_t version_ = -1;
    std::int64_t filterVersion_ = 0;
    bool applying_ = false;
};

}  // namespace geminor::app
