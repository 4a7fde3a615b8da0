#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAbstractButton;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace geminor {
class GeminorModel;
class HelperStatusManager;
class PreferencesManager;
}  // namespace geminor

namespace geminor::app {

class AlertPresenter;
class FileChooser;
class PreferencesAdapter;
class Popover;
class SegmentedPicker;
class Stepper;
class SwitchButton;
class UpdateManager;

// The settings window: a fixed 540×720 sheet of eight section cards in a
// scrolling column and a bottom bar with "Done". Every control writes through
// the PreferencesManager at once, and only on the user's own change;
// programmatic updates of the controls never write back. Work that can wait
// (database figures, helper status and registration) runs off the GUI thread.
// Main thread only.
class SettingsView : public QDialog {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<GeminorModel> model;
        std::shared_ptr<PreferencesManager> preferences;
        std::shared_ptr<AlertPresenter> alerts;
        std::shared_ptr<FileChooser> files;
        HelperStatusManager* helperStatus = nullptr;  // HelperStatusManager::shared() when none
        UpdateManager* updates = nullptr;             // UpdateManager::shared() when none
    };

    SettingsView(Services services, QWidget* parent = nullptr);
    // A new view model on the stored settings whose appearance changes reach
    // every window, as each presentation gets.
    static std::shared_ptr<PreferencesManager> makePreferences();
    ~SettingsView() override;

    // The section cards in their order, and the column's scroll area.
    std::vector<QWidget*> cards() const { return cards_; }
    QScrollArea* scrollArea() const { return scrollArea_; }
    QWidget* column() const { return column_; }

    // "Reset Dialogs": turns the three cleanup confirmations on again in one
    // change of the stored settings, then saves.
    void resetDialogs();
    void addExcludedDirectories();
    void removeExcludedDirectory(int position);
    void restoreDefaultExclusions();
    void confirmDatabaseReset();

    // Waits until the helper work queued by settings windows (status refreshes
    // and registrations, which may wait for a password) has run.
    static void waitForHelperWork();

protected:
    void showEvent(QShowEvent* event) override;
    // A wheel over a menu the user has not focused scrolls the page instead.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* generalSection();
    QWidget* updatesSection();
    QWidget* cleanupSection();
    QWidget* verificationSection();
    QWidget* performanceSection();
    QWidget* exclusionsSection();
    QWidget* reportsSection();
    QWidget* advancedSection();
    QWidget* implicitDirectoryHelp(QAbstractButton* anchor);
    QWidget* implicitFileTypeHelp(QAbstractButton* anchor);
    QWidget* performanceInfoPopover(QAbstractButton* anchor);

    // Runs helper work off the GUI thread, one item at a time: a refresh may
    // try registrations with pauses, and each may wait for a password.
    static void runHelperWork(std::function<void()> work);
    void turnHelperOn();
    // One registration attempt on the helper queue; what failed is shown in
    // the helper's box.
    void requestHelperRegistration();
    void askForDatabaseReset();
    void refreshExcludedList();
    // Shows every value from the view model, the settings, the model and the
    // helper status, without telling anyone.
    void refresh();

    Services services_;
    PreferencesAdapter* adapter_ = nullptr;
    std::vector<std::function<void()>> unsubscribers_;
    std::vector<QWidget*> cards_;
    QScrollArea* scrollArea_ = nullptr;
    QWidget* column_ = nullptr;
    std::vector<std::string> shownDirectories_;
    bool directoriesShown_ = false;

    SegmentedPicker* appearance_ = nullptr;
    SwitchButton* debugLogging_ = nullptr;
    SwitchButton* automaticChecks_ = nullptr;
    SwitchButton* automaticDownloads_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    SegmentedPicker* cleanupMode_ = nullptr;
    QLabel* modeDescription_ = nullptr;
    QWidget* warningBox_ = nullptr;
    QLabel* warningText_ = nullptr;
    QWidget* allClearBox_ = nullptr;
    QLabel* crossVolumeNote_ = nullptr;
    QLabel* originalsNote_ = nullptr;
    SegmentedPicker* hashMethod_ = nullptr;
    SwitchButton* verifyInBackground_ = nullptr;
    QLabel* verifyCaption_ = nullptr;
    QComboBox* threshold_ = nullptr;
    std::vector<std::pair<Stepper*, std::function<std::int64_t()>>> steppers_;
    QWidget* excludedBox_ = nullptr;
    QVBoxLayout* excludedRows_ = nullptr;
    QLabel* noExclusions_ = nullptr;
    QPushButton* restoreDefaults_ = nullptr;
    QComboBox* minimumSize_ = nullptr;
    QLabel* minimumSizeBytes_ = nullptr;
    QPlainTextEdit* patterns_ = nullptr;
    SegmentedPicker* reportFormat_ = nullptr;
    SwitchButton* helperSwitch_ = nullptr;
    QWidget* helperRow_ = nullptr;
    QLabel* helperDot_ = nullptr;
    QLabel* helperText_ = nullptr;
    QWidget* helperBox_ = nullptr;
    QLabel* helperFailure_ = nullptr;
    std::vector<QLabel*> helperSteps_;
    // Why the last registration attempt left the helper off; empty: none did.
    std::string registrationFailure_;
    QLabel* fileCount_ = nullptr;
    QLabel* databaseSize_ = nullptr;
    QPushButton* resetDialogs_ = nullptr;
};

}  // namespace geminor::app
