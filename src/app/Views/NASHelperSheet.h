#pragma once

#include <QDialog>
#include <QFrame>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/Views/NASHelperRowContent.h"
#include "nas/NASHelperConnection.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

class AlertPresenter;
class BusyIndicator;
class MiddleElidedLabel;

// Instructions and a command to run on the storage device, with Copy. An
// access code in the command is shown masked; Copy puts the real command on
// the clipboard marked as a secret and takes it off again after a while if
// nothing replaced it.
class CommandView : public QWidget {
    Q_OBJECT
public:
    CommandView(const NASCommand& command, QWidget* parent = nullptr);
    void setCommand(const NASCommand& command);
    void copyCommand();

    // How long a copied command stays on the clipboard.
    static int& clearAfterMilliseconds();

    QPushButton* copyButton() const { return copy_; }
    MiddleElidedLabel* commandLabel() const { return commandLabel_; }

private:
    std::string command_;
    QLabel* instructions_ = nullptr;
    MiddleElidedLabel* commandLabel_ = nullptr;
    QPushButton* copy_ = nullptr;
};

// One share: its names, status line, controls and command. Its look follows
// its status; it never changes the status itself.
class NASHelperShareRow : public QFrame {
    Q_OBJECT
public:
    NASHelperShareRow(std::shared_ptr<GeminorModel> model, std::shared_ptr<AlertPresenter> alerts,
                      QWidget* parent = nullptr);
    void setStatus(const NASHelperShareStatus& status);
    const NASHelperShareStatus& status() const { return status_; }
    bool confirmUninstall() const { return confirmUninstall_; }

    // The button of a control, none when the row does not show it.
    QPushButton* button(NASRowControl control) const;
    QToolButton* moreActions() const { return more_; }
    QLabel* statusLabel() const { return statusText_; }
    CommandView* commandView() const { return command_; }
    // Runs the menu's "Uninstall…": asks first.
    void askToUninstall();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void run(NASRowControl control);

    std::shared_ptr<GeminorModel> model_;
    std::shared_ptr<AlertPresenter> alerts_;
    NASHelperShareStatus status_;
    bool confirmUninstall_ = false;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* controls_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    CommandView* command_ = nullptr;
    QToolButton* more_ = nullptr;
    std::map<NASRowControl, QPushButton*> buttons_;
};

// The NAS helper sheet: every SMB share of the source folders with its
// helper's state. A spinner stands until the first recheck ends; then the rows
// follow the model's published shares, one row per share key.
class NASHelperSheet : public QDialog {
    Q_OBJECT
public:
    NASHelperSheet(std::shared_ptr<GeminorModel> model, std::shared_ptr<AlertPresenter> alerts,
                   QWidget* parent = nullptr);
    ~NASHelperSheet() override;

    bool isLoading() const { return isLoading_; }
    NASHelperShareRow* row(const std::string& shareKey) const;
    std::size_t rowCount() const { return rows_.size(); }
    QLabel* notice() const { return notice_; }
    QPushButton* doneButton() const { return done_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadStatuses();
    void refresh();
    void fitRows();

    std::shared_ptr<GeminorModel> model_;
    std::shared_ptr<AlertPresenter> alerts_;
    bool isLoading_ = true;
    bool loadStarted_ = false;
    std::uint64_t sharesToken_ = 0;
    BusyIndicator* spinner_ = nullptr;
    QLabel* notice_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* rowsColumn_ = nullptr;
    QPushButton* done_ = nullptr;
    std::map<std::string, NASHelperShareRow*> rows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace geminor::app
