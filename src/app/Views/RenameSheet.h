#pragma once
// The sheet in which the user types a new name for one copy. It only edits
// the name and reports the choice: what a name may be is the model's call.

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

#include "app/Observable.h"

class QLineEdit;
class QPushButton;

namespace geminor::app {

class RenameSheet final : public QDialog {
    Q_OBJECT
public:
    // `newName` is the presenter's state: every keystroke is written into it.
    RenameSheet(QString currentName, Observable<std::string>& newName, std::function<void()> onRename,
                std::function<void()> onCancel, QWidget* parent = nullptr);
    ~RenameSheet() override;

    // Rename is offered only for a name that is not empty and not exactly the
    // current one; blanks, "/" and another extension are the model's to judge.
    static bool canRename(const QString& newName, const QString& currentName);

    QLineEdit* field() const { return field_; }
    QPushButton* renameButton() const { return rename_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();

    QString currentName_;
    Observable<std::string>& newName_;
    std::function<void()> onRename_;
    std::function<void()> onCancel_;
    QLineEdit* field_ = nullptr;
    QPushButton* rename_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace geminor::app
