/*
 * Builds and runs the Settings dialog: a fixed-size window with a scrolling column of cards above
 * a Done bar. The constructor builds the cards, subscribes to preferences, helper status and
 * model, then calls refresh(), which copies the current state into the controls. Edits made here
 * go to the preferences or the settings manager, and the resulting change notification leads back
 * to refresh(), so the editing methods do not touch the widgets themselves. Helper calls run on
 * one serial queue and come back to the main thread before the dialog is used. Callbacks that can
 * outlive the dialog hold a QPointer and do nothing once it is gone.
 */
#include "SettingsView.h"

#include "HeaderView.h"
#include "SegmentedPicker.h"
#include "SettingsStyle.h"
#include "Stepper.h"
#include "SwitchButton.h"
#include "Symbols.h"

#include "app/ChosenPaths.h"
#include "app/PreferencesAdapter.h"
#include "app/PreferencesManager.h"
#include "app/Presenters.h"
#include "app/UpdateManager.h"
#include "app/Views/ViewStyle.h"
#include "app/WindowManager.h"
#include "foundation/HelperStatusManager.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "platform/ByteCountFormatter.h"
#include "platform/NumberFormatting.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/TextNormalization.h"
#include "platform/UserDefaults.h"
#include "update/Updater.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QShowEvent>
#include <QSlider>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <memory>

namespace geminor::app {

using settings::TextStyle;

namespace {

// Status refreshes and registrations share this one queue, so they run one after another in the
// order they were queued and do not block the interface.
platform::SerialQueue& helperQueue()
{
    static auto* queue = new platform::SerialQueue("app.norvale.geminor.settings.helper");  // lives for the process
    return *queue;
}

// Subscribes the handler and returns the function that ends the subscription. The const_cast is
// needed because subscribing changes the Published object, while owners hand it out as const. The
// returned function keeps a reference to that object, so the object must still exist when the
// function is called. The handler is skipped once the receiver is gone.
template <class T>
std::function<void()> observe(const platform::Published<T>& value, QObject* receiver, std::function<void()> handler)
{
    auto& published = const_cast<platform::Published<T>&>(value);
    QPointer<QObject> alive = receiver;
    auto token = published.subscribe([alive, handler = std::move(handler)](const T&) {
        if (alive)
            handler();
    });
    return [&published, token] { published.unsubscribe(token); };
}

// Position of a value in one of the arrays of enum values, used as the segment number for a
// picker. The picker's segments must therefore be in the same order as the array. The first of
// three values gives 0, the last 2, and a value not in the array gives -1.
template <class Enum, std::size_t N>
int indexOf(const std::array<Enum, N>& values, Enum value)
{
    const auto found = std::find(values.begin(), values.end(), value);
    return found == values.end() ? -1 : static_cast<int>(found - values.begin());
}

// The switch has no default, so a compiler can warn when a mode is added without a text. Clone
// leaves the switch and takes the return at the end, which also gives the function a result for a
// value outside the enumerators.
QString cleanupModeDescription(AppSettings::CleanupMode mode)
{
    switch (mode) {
    case AppSettings::CleanupMode::trash:
        return QStringLiteral("Duplicate files are moved to the Trash. You can recover them if needed.");
    case AppSettings::CleanupMode::symlink:
        return QStringLiteral("Duplicate files are replaced with symbolic links to the primary copy. Saves disk space "
                              "while keeping files accessible.");
    case AppSettings::CleanupMode::clone:
        break;
    }
    return QStringLiteral("Duplicate files are replaced with clones of the primary copy. Clones share physical disk "
                          "blocks but behave like independent files. Requires clone-capable volumes (Btrfs or XFS).");
}

// The minimum file size in bytes, and what the list, which counts 1 KB as
// 1,000 bytes, shows for the largest file it skips.
QString minimumSizeText(std::uint64_t bytes)
{
    // Returning here for zero also protects the subtraction below: bytes is unsigned, and 0 - 1
    // would wrap to the largest value.
    if (bytes == 0)
        return QStringLiteral("No file is skipped for its size.");
    // The limit itself is not skipped, so the largest skipped file is one byte smaller. With a
    // minimum of 102400, the text names 102400 as the limit and passes 102399 to the formatter.
    return QString::fromStdString("Here 1 KB is " + platform::groupedInteger(1024) + " bytes: files under "
                                  + platform::groupedInteger(static_cast<std::int64_t>(bytes))
                                  + " bytes are skipped, which the list (1 KB = " + platform::groupedInteger(1000)
                                  + " bytes) would show as up to "
                                  + platform::ByteCountFormatter::string(bytes - 1) + ".");
}

// The model's warning, plus a line for each folder it counts as unable to
// hold clones without having examined it yet (it names none of them).
std::optional<std::string> cloneWarning(const GeminorModel& model)
{
    auto warning = model.cloneModeWarning();
    if (!warning)
        return std::nullopt;
    // A folder with an entry in this map has been examined, so the loop below passes over it. Only
    // incompatible folders without an entry get a "not checked yet" line.
    const auto& reasons = model.cloneCapability.value();
    const auto& folders = model.sourceFolders().value();
    // The names run parallel to the folders, so the position found in one list is used as index
    // into the other. A folder that is no longer among the sources falls back to its own display
    // name.
    const auto names = SourceFolder::displayNames(folders);
    for (const auto& folder : model.cloneIncompatibleFolders()) {
        if (reasons.count(folder.path))
            continue;
        const auto at = std::find(folders.begin(), folders.end(), folder);
        *warning += "\n" + (at != folders.end() ? names[static_cast<std::size_t>(at - folders.begin())] : folder.displayName())
                    + ": not checked yet";
    }
    return warning;
}

}  // namespace

// The order of the steps matters. The service defaults come first because later steps use them
// without a null check, the cards are built before the wheel filter looks for controls, and
// refresh() comes last because it writes to controls in the cards. The model may be null;
// preferences may not.
SettingsView::SettingsView(Services services, QWidget* parent) : QDialog(parent), services_(std::move(services))
{
    if (!services_.helperStatus)
        services_.helperStatus = &HelperStatusManager::shared();
    if (!services_.updates)
        services_.updates = &UpdateManager::shared();
    setWindowTitle(QStringLiteral("Settings"));
    setObjectName(QStringLiteral("settingsView"));
    // The column is 520 wide, which leaves 20 for the vertical scroll bar. That bar is always
    // shown, so the centred column does not shift sideways when the content grows or shrinks.
    setFixedSize(540, 720);
    setSizeGripEnabled(false);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    scrollArea_ = new QScrollArea(this);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollArea_->setWidgetResizable(true);
    auto* page = new QWidget();
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    column_ = new QWidget(page);
    column_->setObjectName(QStringLiteral("settingsColumn"));
    column_->setFixedWidth(520);
    auto* columnLayout = new QVBoxLayout(column_);
    columnLayout->setContentsMargins(10, 12, 10, 12);
    columnLayout->setSpacing(16);
    pageLayout->addWidget(column_, 0, Qt::AlignHCenter | Qt::AlignTop);
    scrollArea_->setWidget(page);
    outer->addWidget(scrollArea_, 1);

    // The order here is the order of the cards on the page. Each entry pairs the method that
    // builds a card's content with a title, which this loop uses only for the object name, as in
    // "card:General".
    const std::pair<QWidget* (SettingsView::*)(), const char*> sections[] = {
        {&SettingsView::generalSection, "General"},
        {&SettingsView::updatesSection, "Updates"},
        {&SettingsView::cleanupSection, "Duplicate Cleanup"},
        {&SettingsView::verificationSection, "Duplicate Verification"},
        {&SettingsView::performanceSection, "Performance"},
        {&SettingsView::exclusionsSection, "Exclusions"},
        {&SettingsView::reportsSection, "Reports"},
        {&SettingsView::advancedSection, "Advanced"},
    };
    for (const auto& [build, title] : sections) {
        auto* card = new settings::TintedPanel(QColor(), 0.05, 8);
        card->setObjectName(QStringLiteral("card:") + QString::fromUtf8(title));
        // Its full height always: the column scrolls instead of squeezing a
        // card. Not a fixed height, which would be its size hint, measured
        // before its wrapped texts know their width: a card takes the height
        // its texts need at the column's width.
        card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(14, 14, 14, 14);
        cardLayout->addWidget((this->*build)());
        columnLayout->addWidget(card);
        cards_.push_back(card);
    }

    outer->addWidget(settings::divider(this));
    auto* bar = new settings::TintedPanel(QColor(), 0.05, 0);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(14, 10, 14, 10);
    barLayout->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), bar);
    done->setObjectName(QStringLiteral("doneButton"));
    done->setDefault(true);
    done->setAutoDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    barLayout->addWidget(done);
    outer->addWidget(bar);

    // The wheel scrolls the page over every control, and changes a value
    // only in the control the user has focused (by a click or Tab): the
    // wheel never focuses one, and the page takes it from one that is not.
    for (auto* control : column_->findChildren<QWidget*>()) {
        // findChildren sees only widgets that already exist, so this loop must follow the building
        // of the cards. The rows that refreshExcludedList() adds later hold labels and a tool
        // button, none of these kinds, and need no filter.
        const bool valueOnWheel = qobject_cast<QComboBox*>(control) || qobject_cast<QAbstractSpinBox*>(control) ||
                                  qobject_cast<QSlider*>(control);
        if (!valueOnWheel)
            continue;
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(this);
    }

    adapter_ = new PreferencesAdapter(services_.preferences, this);
    connect(adapter_, &PreferencesAdapter::preferenceChanged, this, &SettingsView::refresh);
    connect(adapter_, &PreferencesAdapter::databaseStatsChanged, this, &SettingsView::refresh);
    auto redraw = [this] { refresh(); };
    auto& helper = *services_.helperStatus;
    unsubscribers_.push_back(observe(helper.status, this, redraw));
    unsubscribers_.push_back(observe(helper.isCommunicating, this, redraw));
    // refresh() reads the confirmation flags directly from this store, so a change to them has to
    // trigger a redraw as well.
    unsubscribers_.push_back(observe(services_.preferences->settingsManager.settings, this, redraw));
    if (services_.model) {
        unsubscribers_.push_back(observe(services_.model->sourceFolders(), this, redraw));
        unsubscribers_.push_back(observe(services_.model->cloneCapability, this, redraw));
    }
    refresh();
    done->setFocus();
}

// The subscriptions end here, in the destructor's body, while services_ still holds the
// preferences some of them refer to. The model and the helper status are held as plain pointers
// and must outlive the dialog.
SettingsView::~SettingsView()
{
    for (auto& unsubscribe : unsubscribers_)
        unsubscribe();
}

// Creates the view model with a single service filled in: a changed appearance mode is applied
// through WindowManager. The other services keep their default values.
std::shared_ptr<PreferencesManager> SettingsView::makePreferences()
{
    PreferencesManager::Services services;
    services.applyAppearance = [](AppSettings::AppearanceMode mode) { WindowManager::applyAppearance(mode); };
    return std::make_shared<PreferencesManager>(std::move(services));
}

void SettingsView::runHelperWork(std::function<void()> work)
{
    helperQueue().async(std::move(work));
}

// Queues an empty job and waits for it, so jobs queued earlier have finished on return. Results
// they posted to the main thread may still be waiting for its event loop.
void SettingsView::waitForHelperWork()
{
    helperQueue().sync([] {});
}

void SettingsView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. Only a show requested by the application reloads the database figures and the
    // helper status.
    if (event->spontaneous())
        return;
    services_.preferences->refreshDatabaseStats();
    auto* status = services_.helperStatus;
    // The job captures the status object and not the dialog, so closing the dialog before the job
    // runs does no harm.
    runHelperWork([status] { status->refreshStatus(); });
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event)
{
    // Only a wheel event over a control without focus is redirected. A focused control gets the
    // event as usual and changes its value.
    if (event->type() != QEvent::Wheel || !watched->isWidgetType() || static_cast<QWidget*>(watched)->hasFocus())
        return QDialog::eventFilter(watched, event);
    // The viewport receives a copy that this function owns. sendEvent delivers it before
    // returning, so it can be freed at the end of the scope. Returning true then keeps the
    // original event from the control.
    const std::unique_ptr<QEvent> scroll(event->clone());
    QCoreApplication::sendEvent(scrollArea_->viewport(), scroll.get());
    return true;
}

// Refreshes the status before acting on it and asks for registration only if the helper is still
// not ready, so a helper that is already running is not registered again. The registration is
// queued as a second job from the completion.
void SettingsView::turnHelperOn()
{
    // The completion runs on the main thread once the new state is published.
    auto* status = services_.helperStatus;
    QPointer<SettingsView> self = this;
    runHelperWork([status, self] {
        status->refreshStatus([status, self] {
            if (!self || status->isHelperReady())
                return;
            self->requestHelperRegistration();
        });
    });
}

// Runs the registration on the helper queue and brings its outcome back to the main thread, where
// refresh() shows it. No failure becomes an empty string, so a successful attempt also erases the
// message of an earlier one.
void SettingsView::requestHelperRegistration()
{
    auto* status = services_.helperStatus;
    QPointer<SettingsView> self = this;
    runHelperWork([status, self] {
        auto failure = status->requestRegistration();
        // The application object is the context, which makes the function run on the main thread
        // even if the dialog has been destroyed meanwhile. The QPointer is checked there, on the
        // thread where the dialog is deleted.
        QMetaObject::invokeMethod(
            qApp,
            [self, failure = failure.value_or(std::string())] {
                if (!self)
                    return;
                // This text is a plain member that nothing observes, so refresh() has to be called
                // by hand after it changes.
                self->registrationFailure_ = failure;
                self->refresh();
            },
            Qt::QueuedConnection);
    });
}

// Rewrites the whole dialog from the current state, whichever value changed, so it may be called
// at any time and as often as needed. The signal blockers keep the values set here from being
// reported as edits by the user. A new control that emits a signal when set from code needs the
// same care.
void SettingsView::refresh()
{
    const auto& p = *services_.preferences;

    appearance_->setCurrent(indexOf(AppSettings::allAppearanceModes, p.appearanceMode.value()));
    {
        const QSignalBlocker blocker(debugLogging_);
        debugLogging_->setChecked(p.debugLogging.value());
    }
    {
        // These two switches get their state from the user defaults through the updater's own
        // functions, not from the preferences object used for the rest.
        auto& defaults = platform::UserDefaults::standard();
        const QSignalBlocker checks(automaticChecks_);
        automaticChecks_->setChecked(update::Updater::automaticallyChecks(defaults));
        const QSignalBlocker downloads(automaticDownloads_);
        automaticDownloads_->setChecked(update::Updater::automaticallyDownloads(defaults));
    }

    const auto mode = p.cleanupMode.value();
    cleanupMode_->setCurrent(indexOf(AppSettings::allCleanupModes, mode));
    modeDescription_->setText(cleanupModeDescription(mode));
    const bool clone = mode == AppSettings::CleanupMode::clone;
    std::optional<std::string> warning;
    bool hasSources = false;
    // Without a model, both values keep their defaults, and neither the warning nor the all-clear
    // box appears.
    if (clone && services_.model) {
        warning = cloneWarning(*services_.model);
        hasSources = !services_.model->sourceFolders().value().empty();
    }
    warningBox_->setVisible(clone && warning.has_value());
    if (warning)
        warningText_->setText(QString::fromStdString(*warning));
    // Having no warning is not enough for the all-clear, because an empty source list gives none
    // either. Clone mode with two folders and no warning shows this box; clone mode with no
    // folders shows neither box.
    allClearBox_->setVisible(clone && !warning && hasSources);
    crossVolumeNote_->setVisible(mode != AppSettings::CleanupMode::trash);
    {
        const bool permanent = p.recoverSpaceImmediately.value();
        originalsNote_->setText(permanent ? QStringLiteral("Originals are permanently deleted after cleanup. This cannot be undone.")
                                          : QStringLiteral("Originals are moved to system Trash or a Geminor-Trash folder "
                                                           "at each source root for privileged paths."));
        // Each refresh starts from a fresh copy of the dialog's palette, so the red disappears
        // again when the permanent option is turned off.
        QPalette colours = palette();
        if (permanent)
            colours.setColor(QPalette::WindowText, settings::red());
        originalsNote_->setPalette(colours);
        originalsNote_->setForegroundRole(permanent ? QPalette::WindowText : QPalette::PlaceholderText);
    }

    const auto method = p.hashVerification.value();
    hashMethod_->setCurrent(indexOf(AppSettings::allHashVerifications, method));
    {
        const QSignalBlocker blocker(verifyInBackground_);
        verifyInBackground_->setChecked(p.verifyInBackground.value());
    }
    const bool multisample = method == AppSettings::HashVerification::multisample;
    // Multisample only disables the switch. It still shows the stored choice, which applies again
    // when another hash method is selected.
    verifyInBackground_->setEnabled(!multisample);
    verifyCaption_->setText(multisample ? QStringLiteral("Background verification requires MD5 or SHA-256 hash method.")
                                        : QStringLiteral("After scan results are displayed, compute full hashes for all "
                                                         "duplicates at low priority. Logs any false positives in the "
                                                         "Activity log."));

    {
        const QSignalBlocker blocker(threshold_);
        // findData gives -1 for a stored threshold that is not among the choices, and the box then
        // shows no selection. The stored value is not changed. The minimum size box below works
        // the same way.
        threshold_->setCurrentIndex(
            threshold_->findData(QVariant::fromValue<qulonglong>(static_cast<qulonglong>(p.fullHashThresholdKB.value()))));
    }
    // Each stepper is stored with a function that reads its preference, so a new one is kept up to
    // date by adding a pair to this list.
    for (auto& [stepper, value] : steppers_)
        stepper->setValue(value());

    refreshExcludedList();
    {
        const QSignalBlocker blocker(minimumSize_);
        minimumSize_->setCurrentIndex(minimumSize_->findData(QVariant::fromValue<qulonglong>(p.minimumFileSize.value())));
    }
    minimumSizeBytes_->setText(minimumSizeText(p.minimumFileSize.value()));
    // Never under the user's cursor: the editor keeps what is being typed.
    if (!patterns_->hasFocus()) {
        const QString text = QString::fromStdString(p.excludePatternsText.value());
        // Setting the text anew would move the cursor and clear the undo history, so the editor is
        // left alone when the text is already the same.
        if (patterns_->toPlainText() != text) {
            const QSignalBlocker blocker(patterns_->document());
            patterns_->setPlainText(text);
        }
    }

    reportFormat_->setCurrent(indexOf(AppSettings::allReportFormats, p.reportFormat.value()));

    {
        const QSignalBlocker blocker(helperSwitch_);
        helperSwitch_->setChecked(p.usePrivilegedHelper.value());
    }
    const auto& helper = *services_.helperStatus;
    const bool ready = helper.isHelperReady();
    helperRow_->setVisible(p.usePrivilegedHelper.value());
    helperBox_->setVisible(p.usePrivilegedHelper.value() && !ready);
    helperText_->setText(ready ? QStringLiteral("Helper is running") : QStringLiteral("Helper not available"));
    // Done before the failure text is chosen below, so a helper that has become ready does not
    // still show the message of an earlier failed attempt.
    if (ready)
        registrationFailure_.clear();
    // What stands in the way: the last attempt's failure, or a helper that
    // no attempt can enable. Then the steps to enable it do not apply.
    std::string failure = registrationFailure_;
    if (failure.empty() && helper.status.value() == platform::DaemonStatus::notFound)
        failure = HelperStatusManager::notInstalledText;
    helperFailure_->setText(QString::fromStdString(failure));
    helperFailure_->setVisible(!failure.empty());
    for (auto* step : helperSteps_)
        step->setVisible(failure.empty());
    helperDot_->setPixmap(settings::tintedSymbol("", ready ? settings::green() : settings::orange(), 8).pixmap(8, 8));

    fileCount_->setText(QString::fromStdString(platform::countedNoun(p.databaseFileCount.value(), "file", "files")));
    // The size is shown as a signed count: a larger one reads as the largest.
    const auto size = std::min<std::uint64_t>(p.databaseSizeBytes.value(),
                                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    databaseSize_->setText(QString::fromStdString(platform::ByteCountFormatter::string(size)));

    const auto& stored = services_.preferences->settingsManager.settings.value().preferences;
    // The button is enabled as soon as one of the three confirmations is off. With two on and one
    // off the expression is true; with all three on there is nothing to reset.
    resetDialogs_->setEnabled(!(stored.confirmCleanSelected && stored.confirmCleanAll && stored.confirmBatchCleanup));
}

// Shows the excluded folders, one row each. refresh() calls this for changes of any kind, so the
// rows are rebuilt only when the list differs from the one last shown.
void SettingsView::refreshExcludedList()
{
    const auto& directories = services_.preferences->excludedDirectories.value();
    noExclusions_->setVisible(directories.empty());
    excludedBox_->setVisible(!directories.empty());
    restoreDefaults_->setVisible(!directories.empty());
    // The flag makes the first call build the list even when it is empty; an empty list would
    // otherwise equal the initial shownDirectories_ and return here.
    if (directoriesShown_ && directories == shownDirectories_)
        return;
    directoriesShown_ = true;
    shownDirectories_ = directories;
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
    // It returns null once the layout is empty, which ends the loop.
    while (auto* item = excludedRows_->takeAt(0)) {
        // A row's own remove button may be the sender that got here: it goes after the click has returned.
        if (auto* old = item->widget()) {
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        delete item;
    }
    for (std::size_t position = 0; position < directories.size(); ++position) {
        auto* entry = new QWidget();
        entry->setObjectName(QStringLiteral("excludedDirectoryRow"));
        auto* entryRow = new QHBoxLayout(entry);
        entryRow->setContentsMargins(0, 1, 0, 1);
        entryRow->setSpacing(6);
        auto* icon = new QLabel();
        icon->setPixmap(settings::symbol("folder.badge.minus").pixmap(14, 14));
        entryRow->addWidget(icon);
        const QString path = shownName(directories[position]);
        auto* text = new QLabel();
        text->setObjectName(QStringLiteral("excludedDirectoryPath"));
        text->setTextFormat(Qt::PlainText);
        // The label's text may be shortened, so the full path is kept in this property and in the
        // tooltip.
        text->setProperty("path", path);
        text->setToolTip(path);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(settings::font(TextStyle::caption, text->font()).pointSizeF());
        text->setFont(mono);
        // Elided in the middle to the width the row leaves it (the box is about 470 wide).
        text->setText(QFontMetrics(mono).elidedText(path, Qt::ElideMiddle, 400));
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        entryRow->addWidget(text, 1);
        auto* remove = new QToolButton();
        remove->setObjectName(QStringLiteral("removeExcludedDirectory"));
        remove->setAutoRaise(true);
        remove->setIcon(settings::symbol("xmark.circle.fill"));
        remove->setAccessibleName(QStringLiteral("Remove ") + path);
        remove->setToolTip(QStringLiteral("Remove"));
        const int index = static_cast<int>(position);
        // The captured index stays right because a changed list replaces the rows. After the first
        // of three folders is removed, new rows with indexes 0 and 1 take the place of the old
        // three.
        connect(remove, &QToolButton::clicked, this, [this, index] { removeExcludedDirectory(index); });
        entryRow->addWidget(remove);
        excludedRows_->addWidget(entry);
        // Shown now, not on the next turn of the event loop: the box takes
        // its height from the rows below, and a row not yet shown has none.
        entry->show();
    }
    // At most 150 high: beyond that the list scrolls.
    auto* scroll = excludedBox_->findChild<QScrollArea*>(QStringLiteral("excludedDirectoriesScroll"));
    // The content is resized to its new rows before its height is read. Rows needing 90 give a
    // scroll area 90 high; rows needing 400 give 150.
    scroll->widget()->adjustSize();
    scroll->setFixedHeight(std::min(150, scroll->widget()->sizeHint().height()));
}

void SettingsView::addExcludedDirectories()
{
    QPointer<SettingsView> self = this;
    services_.files->chooseFolders(
        QStringLiteral("Select additional directories to exclude from scanning"),
        [self](std::optional<std::vector<QString>> chosen) {
            if (!self || !chosen)
                return;
            auto& preferences = *self->services_.preferences;
            for (const auto& folder : *chosen) {
                // As a source folder is chosen: the name as the disk has it.
                std::string path = chosenPath(folder);
                // Trailing slashes go, so "/data/" and "/data" count as one folder. The size check
                // keeps the root "/" from becoming an empty path.
                while (path.size() > 1 && path.back() == '/')
                    path.pop_back();
                // Canonically equivalent texts are the same path; letter case is not.
                const auto key = platform::decomposedForm(path);
                // The list is read again for each chosen folder because the previous round may
                // have stored a new one. A folder that occurs twice in the selection is therefore
                // added once.
                auto list = preferences.excludedDirectories.value();
                const bool listed = std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
                    return platform::decomposedForm(entry) == key;
                });
                if (listed)
                    continue;
                list.push_back(path);
                // The setter stores it: once per added folder.
                preferences.setExcludedDirectories(std::move(list));
            }
        });
}

// A position outside the list is ignored: with two entries, 0 and 1 are accepted and 2 changes
// nothing. The row disappears through the refresh that follows the change, not here.
void SettingsView::removeExcludedDirectory(int position)
{
    auto list = services_.preferences->excludedDirectories.value();
    if (position < 0 || static_cast<std::size_t>(position) >= list.size())
        return;
    list.erase(list.begin() + position);
    services_.preferences->setExcludedDirectories(std::move(list));
}

// Replaces the whole list instead of merging, so folders the user added are dropped and removed
// defaults come back.
void SettingsView::restoreDefaultExclusions()
{
    services_.preferences->setExcludedDirectories(SettingsManager::defaultSettings().preferences.excludedDirectories);
}

void SettingsView::resetDialogs()
{
    auto& manager = services_.preferences->settingsManager;
    // Changes the settings store directly and then saves it. The constructor's subscription to
    // that store brings on the refresh that disables the button again.
    manager.updatePreferences([](AppSettings::Preferences& preferences) {
        preferences.confirmCleanSelected = true;
        preferences.confirmCleanAll = true;
        preferences.confirmBatchCleanup = true;
    });
    manager.save();
}

void SettingsView::askForDatabaseReset()
{
    Alert alert;
    alert.title = QStringLiteral("Reset Database");
    alert.message = QStringLiteral("This will stop monitoring and delete the entire file index database. You will need "
                                   "to rescan all files. This cannot be undone.");
    // The callback receives the position in this list, so the order matters: 0 is Cancel, which is
    // also the default button, and 1 is Reset. Reordering the buttons means changing the test
    // below too.
    alert.buttons = {{QStringLiteral("Cancel"), Alert::Role::reject}, {QStringLiteral("Reset"), Alert::Role::destructive}};
    alert.defaultButton = 0;
    QPointer<SettingsView> self = this;
    services_.alerts->present(alert, [self](int button) {
        if (self && button == 1)
            self->confirmDatabaseReset();
    });
}

void SettingsView::confirmDatabaseReset()
{
    // A dialog opened without a model has no database to reset, so confirming does nothing.
    if (!services_.model)
        return;
    // The view model of this moment, even if the window has closed by the time the reset is done.
    auto preferences = services_.preferences;
    services_.model->requestDatabaseReset([preferences] { preferences->refreshDatabaseStats(); });
}

}  // namespace geminor::app
