#pragma once
// The sheet that asks before a cleanup: the caller's title, message and
// buttons, the files the cleanup will process with the copy each keeps
// (built on a worker at the first expansion), and Save List…, which writes
// the planned list as CSV. The sheet changes nothing in the model: it hands
// the user's choice back through the caller's actions.

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Presenters.h"
#include "app/Views/CleanupConfirmRows.h"
#include "cleanup/CleanupSummary.h"
#include "foundation/AppSettings.h"
#include "platform/Date.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTableView;

namespace geminor::app {

class BusyIndicator;
class CleanupRowsModel;
class DisclosureToggle;

class CleanupConfirmSheet final : public QDialog {
    Q_OBJECT
public:
    struct Inputs {
        QString title;
        QString message;
        // Shared, never copied: a summary may hold a million files.
        std::shared_ptr<const CleanupSummary> summary;
        QString actionLabel;
        // The mode the action cleans in, which Save List names; none: the
        // mode in effect when the list is saved.
        std::optional<AppSettings::CleanupMode> mode;
        bool startExpanded = false;
        // Set: a "Don't Ask Again" button runs it (and only it).
        std::function<void()> onDontAskAgain;
        // Both set: a secondary button of that title runs the action.
        std::optional<QString> secondaryActionLabel;
        std::function<void()> onSecondary;
        std::function<void()> onConfirm;
    };

    // Writes the planned list; throws an exception whose text is for the user.
    using ListWriter =
        std::function<void(const CleanupSummary&, AppSettings::CleanupMode, const std::string& path)>;

    struct Services {
        Presenters presenters;  // the save dialog and the save-failure alert
        std::function<platform::Date()> now;  // the system clock when empty
        ListWriter writeList;                 // writePlannedCleanupList when empty
        // The window the expanded sheet fits; by default the active window,
        // or the window it is a sheet of when that is a dialog.
        std::function<QWidget*()> windowToFit;
    };

    // Window-modal, deleted when closed; the caller opens it.
    CleanupConfirmSheet(Inputs inputs, Services services, QWidget* parent = nullptr);
    ~CleanupConfirmSheet() override;

    bool isExpanded() const { return showFiles_; }
    bool isSaving() const { return isSaving_; }
    // None until the first expansion's rows arrive.
    const std::vector<CleanupConfirmRow>* rows() const;
    int rowBuildsStarted() const { return rowBuildsStarted_; }
    // The content area's size a window gives the expanded sheet.
    static SheetSize contentSizeOf(const QWidget* window);

    QAbstractButton* toggle() const;
    QTableView* table() const { return table_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* dontAskAgainButton() const { return dontAskAgain_; }
    QPushButton* secondaryButton() const { return secondary_; }
    QPushButton* actionButton() const { return action_; }

    void setExpanded(bool expanded);

signals:
    void rowsReady();
    void saveEnded(bool succeeded);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildRows();
    void applySize();
    void centreOverOwner();
    int measuredHeight() const;
    void saveList();
    void finishSave(std::optional<std::string> error);
    void closeThenRun(int result, const std::function<void()>& action);
    QWidget* defaultWindowToFit() const;

    Inputs inputs_;
    Services services_;
    bool showFiles_ = false;
    bool isSaving_ = false;
    bool appeared_ = false;
    int rowBuildsStarted_ = 0;
    std::optional<SheetSize> expandedSize_;
    int collapsedHeight_ = 0;
    DisclosureToggle* toggle_ = nullptr;
    QStackedWidget* fileArea_ = nullptr;
    BusyIndicator* rowsSpinner_ = nullptr;
    QTableView* table_ = nullptr;
    CleanupRowsModel* rowsModel_ = nullptr;
    QPushButton* save_ = nullptr;
    BusyIndicator* saveSpinner_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* dontAskAgain_ = nullptr;
    QPushButton* secondary_ = nullptr;
    QPushButton* action_ = nullptr;
    // Workers' answers hop to the main thread and check this first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace geminor::app
