#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Presenters.h"
#include "app/Views/ActionMenu.h"
#include "app/WindowState.h"
#include "model/DuplicateGroup.h"
#include "model/FolderMatcher.h"

class QLabel;
class QListView;
class QVariantAnimation;

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

class ThumbnailLoader;
class ThumbnailView;

// The model's flags a path row reads, taken once per paint or menu.
struct PathRowFlags {
    bool isCleaningUp = false;
    bool isActionRunning = false;
};

struct PathRowBadge {
    QString text;
    std::string symbol;  // empty: text only
    QColor colour;
    QString toolTip;
};

struct PathRowButton {
    enum class Kind { promote, rename, clean, reveal, preview };
    Kind kind;
    std::string symbol;
    QString toolTip;
    bool enabled = true;
};

// What a path row shows and offers; pure, so the table of cases is checked
// without painting.
std::vector<PathRowBadge> pathRowBadges(const DuplicatePath& copy);
// None for the primary: its row has no button bar.
std::vector<PathRowButton> pathRowButtons(const DuplicatePath& copy, const DuplicateGroup& group, PathRowFlags flags);
// The folder "Go to Folder" goes to: the text before the last "/", or "/".
std::string containingFolder(const std::string& path);
// The copies that "Clean All Duplicates" would clean, in order.
std::vector<const DuplicatePath*> cleanablePaths(const DuplicateGroup& group);
// Their paths.
std::vector<std::string> cleanablePathNames(const DuplicateGroup& group);

// The selected set's pane under the groups table: a header with the set's
// thumbnail, name and figures, and the list of its copies, each row painted
// by one delegate, so a set of 100,000 copies opens as fast as one of ten.
// Main thread.
class DetailPane : public QWidget {
    Q_OBJECT
public:
    struct Context {
        std::shared_ptr<GeminorModel> model;
        // The window's selection, focus pane and rename flags.
        WindowState* state = nullptr;
        Presenters presenters;
        std::function<void(const std::string& path)> onPreview;
        std::function<void()> onShowRecord;
        // The model's cleanups, when it has them; unset, the cleans do nothing.
        // Without a mode, the one a cleanup uses now.
        std::function<void(const DuplicateGroup&, std::optional<AppSettings::CleanupMode>)> cleanGroup;
        std::function<void(const std::string& path, const std::string& primaryPath,
                           std::optional<AppSettings::CleanupMode>)>
            cleanPath;
    };

    explicit DetailPane(Context context, QWidget* parent = nullptr);
    ~DetailPane() override;

    // The set shown; none leaves the pane empty. The same set again (by id
    // and copies) only repaints.
    void setGroup(const DuplicateGroup* group);
    const DuplicateGroup& group() const { return *group_; }

    std::vector<ActionMenuItem> headerMenuItems();
    std::vector<ActionMenuItem> rowMenuItems(const DuplicatePath& copy);
    // The row menu of a copy of the shown set, opened from the keyboard below its row.
    void openRowMenu(const CopyID& id);
    PathRowFlags flags() const;
    bool isInSelectedFolder(const DuplicatePath& copy) const;

    // "Clean All Duplicates": asks first while the preference says so.
    void requestCleanAll();
    // A row's clean: asks first while the preference says so.
    void requestClean(const DuplicatePath& copy);
    // A row's rename: the window's rename sheet for the path.
    void requestRename(const std::string& path);
    void selectCopy(const CopyID& id);

    QListView* copiesList() const { return list_; }
    ThumbnailView* headerThumbnail() const { return thumbnail_; }
    QWidget* header() const { return header_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* assetLabel() const { return asset_; }
    // The four figures' texts, in order: copies, duplicates, total, wasted.
    QStringList figureTexts() const;
    // The row of the list that paints `copy`; -1 when the set has none.
    int rowOf(const CopyID& id) const;

private:
    class CopiesModel;
    class RowDelegate;

    void refreshHeader();
    void refreshMatcher();
    void repaintRows();
    void scrollToSelection();
    void runButton(PathRowButton::Kind kind, const DuplicatePath& copy);
    void preview(const std::string& path);
    // With the desktop's default application, through the window's opener.
    void openFile(const std::string& path);
    void reveal(const std::string& path);
    // The set as the model holds it now, by id: acts on what is current,
    // not on what was on screen when the menu opened.
    std::optional<DuplicateGroup> currentGroup(const std::string& id) const;
    void cleanNow(const std::string& groupID, const std::string& path, std::optional<AppSettings::CleanupMode> mode);
    void cleanGroupNow(const std::string& groupID, std::optional<AppSettings::CleanupMode> mode);

    Context context_;
    std::shared_ptr<const DuplicateGroup> group_;
    std::optional<FolderMatcher> matcher_;
    QWidget* header_ = nullptr;
    ThumbnailView* thumbnail_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* asset_ = nullptr;
    std::vector<QLabel*> figures_;
    QListView* list_ = nullptr;
    CopiesModel* model_ = nullptr;
    RowDelegate* delegate_ = nullptr;
    QVariantAnimation* scroll_ = nullptr;
    std::vector<std::uint64_t> stateTokens_;
    std::vector<std::function<void()>> unsubscribers_;
};

}  // namespace geminor::app
