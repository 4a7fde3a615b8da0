#pragma once
// The confirmation before all but one folder of a group of identical folders
// is cleaned: its title, the plan in words, and Cancel, the optional second
// action and the action. Every button closes the sheet first, then runs its
// action; Escape cancels and Return presses nothing, so a cleanup is never
// started by a stray key.

#include <QDialog>

#include <functional>
#include <optional>

#include "app/Views/FolderModeTexts.h"

class QLabel;
class QPushButton;

namespace geminor::app {

class FolderCleanSheet final : public QDialog {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> secondary;  // with the confirmation's secondary label only
        std::function<void()> confirm;
    };

    FolderCleanSheet(const FolderCleanConfirmation& confirmation, Actions actions, QWidget* parent = nullptr);

    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* secondaryButton() const { return secondary_; }
    QPushButton* actionButton() const { return action_; }
    QString message() const;

private:
    void finish(const std::function<void()>& action);

    Actions actions_;
    QLabel* message_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* secondary_ = nullptr;
    QPushButton* action_ = nullptr;
    bool finished_ = false;
};

}  // namespace geminor::app
