#pragma once
// The folder sidebar: "All Sources" and the tree of the folders that hold
// duplicates. Choosing a row narrows the groups table to that folder; a
// folder's context menu cleans it or makes its files primary, each after a
// confirmation built from the plan the model computes. The tree, its
// expanded folders and the selected folder are the model's. Main thread only.

#include <QAbstractListModel>
#include <QDialog>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/Presenters.h"
#include "app/Views/ActionMenu.h"
#include "app/Views/FolderActionTexts.h"
#include "model/CleanupPlans.h"
#include "model/FolderTree.h"

class QLabel;
class QListView;

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

// The list's rows: "All Sources" first, then the visible folders of the tree.
// Rebuilt whole when the tree or the expanded folders change, never on a
// redraw.
class FolderSidebarModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        pathRole = Qt::UserRole + 1,  // empty for All Sources
        depthRole,
        countRole,
        hasChildrenRole,
        isRootRole,
        isExpandedRole,
        isAllSourcesRole,
    };

    using QAbstractListModel::QAbstractListModel;

    void rebuild(const FolderTree& tree, const std::unordered_set<std::string>& expanded);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The row of a folder path ("all" is row 0); -1 when it is not shown.
    int rowOf(const std::optional<std::string>& folder) const;
    const FolderTree::Row* folderRow(int row) const;
    std::int64_t allSourcesCount() const { return allSources_; }
    std::int64_t rebuilds() const { return rebuilds_; }

private:
    std::vector<FolderTree::Row> rows_;
    std::unordered_set<std::string> expanded_;
    std::int64_t allSources_ = 0;
    std::int64_t rebuilds_ = 0;
};

// Draws a row: indentation depth × 12, a 12-wide disclosure column, the
// folder's symbol, its name cut at the tail and its count badge.
class FolderSidebarDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int indentStep = 12;
    static constexpr int chevronWidth = 12;

    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where a row's chevron is drawn within its rectangle `row`.
    static QRect chevronRect(const QRect& row, std::int64_t depth);
    // Where its name is drawn, after the chevron column and the symbol.
    static QRect nameRect(const QRect& row, std::int64_t depth, const QString& badge, const QFontMetrics& metrics);
};

class FolderSidebar : public QWidget {
    Q_OBJECT
public:
    enum class FolderAction { clean, originals, primary };

    // A cleanup confirmation sheet over `parent`: its title, message and
    // summary, its confirming button's title, whether its list opens
    // expanded, and what its confirming button runs. The sheet closes itself,
    // then runs the action.
    struct SheetRequest {
        QString title;
        QString message;
        CleanupSummary summary;
        QString actionLabel;
        bool startExpanded = false;
        std::function<void()> onConfirm;
    };
    using SheetPresenter = std::function<QDialog*(SheetRequest request, QWidget* parent)>;

    struct Context {
        std::shared_ptr<GeminorModel> model;
        std::shared_ptr<AlertPresenter> alerts;
        // Opens a cleanup confirmation sheet and answers it (none: the
        // request is dropped). Its closing, by any button, clears the request.
        SheetPresenter sheets;
        // Why a summary would clean nothing (the window's batch cleanup
        // uses the same words); none leaves that sentence out.
        std::function<std::optional<std::string>(const CleanupSummary&)> refusalText;
        // The model's selectFolder unless a test watches the calls.
        std::function<void(const std::optional<std::string>&)> selectFolder;
    };

    explicit FolderSidebar(Context context, QWidget* parent = nullptr);
    ~FolderSidebar() override;

    QListView* list() const { return list_; }
    FolderSidebarModel& rows() const { return *rows_; }
    QLabel* emptyText() const { return empty_; }

    // The context menu of a folder row, in menu order; all off while the
    // model is busy.
    std::vector<ActionMenuItem> folderMenuItems(const std::string& folder);
    bool folderActionsDisabled() const;
    // Asks the model for the folder's plan, then shows its confirmation.
    void requestFolderAction(const std::string& folder, FolderAction action);
    // Expands or collapses a folder through the model.
    void toggleExpansion(const std::string& folder);
    // True when the arrow key is the sidebar's; its work is queued to run
    // after the key event returns.
    bool handleArrowKey(int key);

    // The pending requests; each is cleared when its confirmation closes.
    const std::optional<std::pair<std::string, CleanupSummary>>& cleanRequest() const { return cleanRequest_; }
    const std::optional<PrimaryPlan>& primaryRequest() const { return primaryRequest_; }
    const std::optional<OriginalsCleanupPlan>& originalsRequest() const { return originalsRequest_; }
    // The open sheet of a request, while one is open.
    QDialog* openSheet() const { return sheet_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleSync();
    void sync();
    void applySelection(bool scroll);
    void selectionChangedByList();
    void showContextMenu(const QPoint& at);
    void selectFolder(const std::optional<std::string>& folder);
    void presentClean();
    void presentOriginals();
    void presentPrimary();
    void presentSheet(SheetRequest request, std::function<void()> closed);
    // In `mode` when given, else in the mode in effect.
    CleanupWording wordingFor(const CleanupSummary& summary,
                              std::optional<AppSettings::CleanupMode> mode = std::nullopt) const;
    // Clones the volumes cannot hold: the warning that goes before the
    // question, and the mode (Move to Trash) its action runs in instead.
    std::pair<std::optional<std::string>, std::optional<AppSettings::CleanupMode>>
    clonesUnavailable(const CleanupSummary& summary) const;

    Context context_;
    QListView* list_ = nullptr;
    QLabel* empty_ = nullptr;
    FolderSidebarModel* rows_ = nullptr;
    std::vector<std::function<void()>> unsubscribers_;
    bool treeDirty_ = true;
    bool selectionDirty_ = true;
    bool scrollPending_ = false;
    bool syncScheduled_ = false;
    // Set while the sidebar moves the list's selection itself, so that the
    // move is not passed back to the model.
    bool followingModel_ = false;
    std::optional<std::pair<std::string, CleanupSummary>> cleanRequest_;
    std::optional<PrimaryPlan> primaryRequest_;
    std::optional<OriginalsCleanupPlan> originalsRequest_;
    QPointer<QDialog> sheet_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace geminor::app
