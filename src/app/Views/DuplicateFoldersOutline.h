#pragma once
// The outline of identical folders: one row per group, which expands into one
// row per copy of the folder followed by the groups nested inside it. It
// shows what it is handed, sorts the top level by the clicked header, keeps
// the expanded groups across reloads and asks its owner for the menu of the
// clicked row. Main thread only.

#include <QAbstractItemModel>
#include <QMenu>
#include <QPointer>
#include <QTreeView>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/Views/ActionMenu.h"
#include "model/DuplicateFolders.h"



namespace geminor::app {

enum class OutlineColumn { folder, copies, files, size, reclaimable };
inline constexpr int kOutlineColumnCount = 5;

// "folder", "copies", "files", "size", "reclaimable"; any other name is no column.
std::optional<OutlineColumn> outlineColumnNamed(std::string_view identifier);
std::string_view outlineColumnIdentifier(OutlineColumn column);

// The order of `groups` (their indices) under one column: a stable sort, so
// groups with equal keys keep the caller's order in both directions. Folder
// names compare as file names in the user's language, digit runs by value.
std::vector<std::size_t> sortedFolderGroupOrder(const std::vector<DuplicateFolderGroup>& groups, OutlineColumn column,
                                                Qt::SortOrder order);

// Group rows and copy rows. A row's children are made the first time the view
// asks for them and kept until the next reload; new groups always come with
// new rows.
class DuplicateFoldersOutlineModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Role { typeSelectRole = Qt::UserRole + 1, elideRole };

    struct Node {
        const DuplicateFolderGroup* group = nullptr;
        std::optional<std::string> folder;  // none for a group row
        Node* parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Node>> children;
        bool childrenMade = false;
    };

    explicit DuplicateFoldersOutlineModel(QObject* parent = nullptr);

    // Replaces every row: one group row per group, in `order`.
    void reset(std::shared_ptr<const std::vector<DuplicateFolderGroup>> groups, const std::vector<std::size_t>& order);
    const std::shared_ptr<const std::vector<DuplicateFolderGroup>>& groups() const { return groups_; }
    const Node* node(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    const std::vector<std::unique_ptr<Node>>& childrenOf(const Node* node) const;

    std::shared_ptr<const std::vector<DuplicateFolderGroup>> groups_;
    std::vector<std::unique_ptr<Node>> roots_;
};

class DuplicateFoldersOutlineView final : public QTreeView {
    Q_OBJECT
public:
    using MenuBuilder =
        std::function<std::vector<ActionMenuItem>(const DuplicateFolderGroup&, const std::optional<std::string>&)>;

    explicit DuplicateFoldersOutlineView(QWidget* parent = nullptr);

    // The owner's newest values. The rows are rebuilt only when `version`
    // differs from the one last loaded (the first update always loads); the
    // newest menu builder is kept either way.
    void update(const std::vector<DuplicateFolderGroup>& groups, std::int64_t version, MenuBuilder menuItems);
    std::int64_t loadedVersion() const { return version_; }
    DuplicateFoldersOutlineModel& outlineModel() const { return *model_; }
    // The menu open now, if any.
    QMenu* contextMenu() const { return menu_; }
    // Opens the menu of the row at `position` (viewport coordinates); nothing
    // outside the rows.
    void openMenu(const QPoint& position);

    void keyboardSearch(const QString& search) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void reloadGroups(std::shared_ptr<const std::vector<DuplicateFolderGroup>> groups);
    void collectExpanded(const QModelIndex& parent, std::unordered_set<std::string>& ids) const;
    void restoreExpanded(const QModelIndex& parent, const std::unordered_set<std::string>& ids);
    void clampSection(int section, int size);

    DuplicateFoldersOutlineModel* model_ = nullptr;
    std::int64_t version_ = -1;
    MenuBuilder menuItems_;
    QPointer<QMenu> menu_;
    QString search_;
    qint64 lastSearchAt_ = 0;
};

}  // namespace geminor::app
