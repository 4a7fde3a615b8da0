/*
 * Turns raised flags in the window state, and errors published by the model, into alerts or the
 * cleanup sheet, and passes the user's answer to the callbacks in the services. The constructor
 * connects the flags and the error signal; after that everything runs from those changes. An
 * alert's answer lowers its flag first, then runs the chosen action, and clears the pending value
 * last. Answers may come long after the question or before ask() returns, so each one checks
 * through a QPointer that this object still exists.
 */
#include "app/ContentViewAlerts.h"

#include <algorithm>
#include <utility>

#include "app/ContentView.h"
#include "app/ModelAdapter.h"
#include "app/Views/DetailPane.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/PathComponents.h"

namespace geminor::app {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Read from the settings at each call and not cached, so a mode changed while a question is open
// is seen by whoever calls this afterwards.
AppSettings::CleanupMode storedMode() { return SettingsManager::shared().cleanupMode(); }

// Compares whole path strings exactly; two spellings of the same file count as different copies.
bool lists(const DuplicateGroup& group, const std::string& path)
{
    return std::any_of(group.paths.begin(), group.paths.end(),
                       [&path](const DuplicatePath& copy) { return copy.path == path; });
}

}  // namespace

// The view is the QObject parent, so it deletes this object and the view_ reference needs no check
// of its own.
ContentViewAlerts::ContentViewAlerts(ContentView& view, Services services)
    : QObject(&view), view_(view), services_(std::move(services))
{
    // A sheet without an alert presenter takes over the whole set of presenters given here, not
    // just the missing one.
    if (!services_.sheet.presenters.alerts)
        services_.sheet.presenters = services_.presenters;
    auto& state = view_.state();
    // Only raising the flag asks. The answer lowers it again, which comes back through this
    // handler and must do nothing.
    state.showCleanAllConfirm.onChange([this](bool shown) {
        if (shown)
            askCleanAll();
    });
    // Lowering this flag elsewhere closes an open sheet as a rejection, so the clearing in its
    // finished handler still takes place.
    state.showCleanupConfirm.onChange([this](bool shown) {
        if (shown)
            presentCleanupSheet();
        else if (sheet_)
            sheet_->reject();
    });
    state.showCleanupResult.onChange([this](bool shown) {
        if (shown)
            showCleanupResult();
    });
    state.showPathCleanConfirm.onChange([this](bool shown) {
        if (shown)
            askCleanSelected();
    });
    connect(&view_.adapter(), &ModelAdapter::errorChanged, this, &ContentViewAlerts::showError);
}

std::int64_t ContentViewAlerts::cleanableCount(const DuplicateGroup& group)
{
    return std::count_if(group.paths.begin(), group.paths.end(),
                         [](const DuplicatePath& copy) { return copy.isCleanable(); });
}

std::string ContentViewAlerts::cleanAllMessage(const DuplicateGroup& group)
{
    return "Clean " + std::to_string(cleanableCount(group)) + " duplicate(s) of \"" + group.assetName +
           "\"? The primary copy will be kept.";
}

std::string ContentViewAlerts::cleanSelectedMessage(const std::string& path)
{
    return "Clean \"" + platform::lastPathComponent(path) + "\"? The primary copy will be kept.";
}

// The order of the tests matters. With 2 failed and 0 succeeded the first one matches; with 1
// failed and 4 succeeded the second does. A report with 0 and 0 gives "Nothing Was Cleaned Up",
// while no report at all, also counted as 0 and 0, falls through to "Cleanup Complete".
ContentViewAlerts::ResultHeading ContentViewAlerts::cleanupResultHeading(const std::optional<CleanupReport>& report)
{
    const auto succeeded = report ? report->succeededCount() : 0;
    const auto failed = report ? report->failedCount() : 0;
    if (failed > 0 && succeeded == 0)
        return {tr("Cleanup Failed"), Alert::Icon::critical};
    if (failed > 0)
        return {tr("Cleanup Finished with Errors"), Alert::Icon::warning};
    if (report && succeeded == 0)
        return {tr("Nothing Was Cleaned Up"), Alert::Icon::warning};
    return {tr("Cleanup Complete"), Alert::Icon::information};
}

// The answer is the index of a button in alert.buttons, so callers depend on the order in which
// they add them.
void ContentViewAlerts::ask(const Alert& alert, std::function<void(int)> answer)
{
    if (services_.presenters.alerts) {
        services_.presenters.alerts->present(alert, std::move(answer));
        return;
    }
    // Nobody to ask: the question is answered as cancelled.
    const auto cancel = std::find_if(alert.buttons.begin(), alert.buttons.end(),
                                     [](const Alert::Button& button) { return button.role == Alert::Role::reject; });
    // Runs before ask() returns. For buttons Export Report, Show in Files, OK the reject role
    // gives 2; an alert with no reject button, such as the error one, is answered with 0.
    answer(cancel == alert.buttons.end() ? 0 : static_cast<int>(cancel - alert.buttons.begin()));
}

// Takes a pointer to the preference's member, so one function serves each "Don't Ask Again"; the
// save follows the update so that the stored settings include it.
void ContentViewAlerts::turnOff(bool AppSettings::Preferences::*preference)
{
    auto& settings = SettingsManager::shared();
    settings.updatePreferences([preference](AppSettings::Preferences& preferences) { preferences.*preference = false; });
    settings.save();
}

// Call this after alert.message is set, since the explanation is put in front of it. When clones
// are available the alert stays untouched and the result is empty. Otherwise two buttons replace
// the caller's three, so button 1 becomes "Move to Trash" and the answer must be read differently.
std::optional<AppSettings::CleanupMode> ContentViewAlerts::offerTrashForClones(const GeminorModel& model, Alert& alert,
                                                                              const std::vector<std::string>& paths)
{
    const auto clonesUnavailable = model.clonesUnavailableText(paths);
    if (!clonesUnavailable)
        return std::nullopt;
    alert.message = qt(*clonesUnavailable) + "\n\n" + alert.message;
    alert.buttons = {{tr("Cancel"), Alert::Role::reject}, {tr("Move to Trash"), Alert::Role::destructive}};
    return AppSettings::CleanupMode::trash;
}

void ContentViewAlerts::askCleanAll()
{
    auto& state = view_.state();
    Alert alert;
    alert.title = tr("Clean All Duplicates?");
    alert.buttons = {{tr("Cancel"), Alert::Role::reject},
                     {tr("Don't Ask Again"), Alert::Role::destructive},
                     {tr("Clean Duplicates"), Alert::Role::destructive}};
    std::optional<AppSettings::CleanupMode> fixedMode;
    if (const auto& group = state.batchActionGroup.value()) {
        alert.message = qt(cleanAllMessage(*group));
        fixedMode = offerTrashForClones(view_.model(), alert, cleanablePathNames(*group));
    }
    // Index 0 is Cancel in both the three-button and the two-button set.
    alert.defaultButton = 0;
    QPointer<ContentViewAlerts> self(this);
    ask(alert, [self, fixedMode](int button) {
        if (!self)
            return;
        auto& pending = self->view_.state();
        pending.showCleanAllConfirm.set(false);
        // A copy of the set pending at the time of the answer; when there is none, a confirming
        // button cleans nothing.
        const auto group = pending.batchActionGroup.value();
        // The Trash in place of clones is for this run only, with no "Don't Ask Again".
        const bool clean = fixedMode ? button == 1 : button == 1 || button == 2;
        // Without a fixed mode, button 1 is "Don't Ask Again", which turns the question off and
        // still cleans; with one it is "Move to Trash", which leaves the preference alone.
        if (!fixedMode && button == 1)
            turnOff(&AppSettings::Preferences::confirmCleanAll);
        if (clean && group && self->services_.cleanGroup)
            self->services_.cleanGroup(*group, fixedMode);
        pending.batchActionGroup.set(std::nullopt);
    });
}

void ContentViewAlerts::presentCleanupSheet()
{
    auto& state = view_.state();
    const auto summary = state.cleanupSummary.value();
    // With nothing planned the flag is lowered so that it doesn't stay raised without a sheet.
    // When a sheet is already open the flag is left to that sheet.
    if (!summary || sheet_) {
        if (!summary)
            state.showCleanupConfirm.set(false);
        return;
    }
    QPointer<ContentViewAlerts> self(this);
    // The sheet holds the summary while its buttons can run: a closure that
    // kept it would free a million files on the main thread.
    std::weak_ptr<const CleanupSummary> planned = summary;
    // Clones the volumes cannot hold: the sheet says so and offers the Trash
    // in their place, for this run only.
    const auto clonesUnavailable = view_.model().clonesUnavailableText(*summary, storedMode());
    std::optional<AppSettings::CleanupMode> fixedMode;
    if (clonesUnavailable)
        fixedMode = AppSettings::CleanupMode::trash;
    // Does nothing once the summary has been freed. A fixed mode wins over the stored one.
    auto perform = [self, planned, fixedMode] {
        const auto held = planned.lock();
        // The mode as it is now: the settings may have changed while the sheet was up.
        if (self && held && self->services_.performCleanup)
            self->services_.performCleanup(fixedMode.value_or(storedMode()), *held);
    };
    CleanupConfirmSheet::Inputs inputs;
    inputs.title = tr("Clean Up Duplicates?");
    inputs.summary = summary;
    inputs.startExpanded = false;
    inputs.onConfirm = perform;
    if (clonesUnavailable) {
        inputs.message = qt(*clonesUnavailable + "\n\n" + view_.model().cleanupConfirmationText(*summary, fixedMode));
        inputs.actionLabel = tr("Move to Trash");
        inputs.mode = fixedMode;
    } else {
        inputs.message = qt(view_.model().cleanupConfirmationText(*summary));
        inputs.actionLabel = ContentView::cleanupActionLabel();
        // Offered only when the stored mode can be used; it turns the question off and then runs
        // the same cleanup as the confirm button.
        inputs.onDontAskAgain = [perform] {
            turnOff(&AppSettings::Preferences::confirmBatchCleanup);
            perform();
        };
    }
    sheet_ = new CleanupConfirmSheet(std::move(inputs), services_.sheet, view_.window());
    // However the sheet goes, nothing stays pending.
    connect(sheet_, &QDialog::finished, this, [this] {
        auto& current = view_.state();
        current.showCleanupConfirm.set(false);
        // The summary is handed over before the reset below, because afterwards the state no
        // longer has it to give.
        TaskRunner::shared().release(current.cleanupSummary.value());
        current.cleanupSummary.set(nullptr);
    });
    // Returns at once without waiting for the user, so the closures above must own or check what
    // they use.
    sheet_->open();
}

void ContentViewAlerts::showCleanupResult()
{
    auto& model = view_.model();
    const auto& report = model.cleanupReport.value();
    const std::vector<std::string> folders = report ? report->recoveryFolders() : std::vector<std::string>{};
    const auto heading = cleanupResultHeading(report);
    Alert alert;
    alert.title = heading.title;
    alert.message = qt(ContentView::cleanupReportMessage(report));
    alert.icon = heading.icon;
    alert.buttons.push_back({tr("Export Report"), Alert::Role::accept});
    if (!folders.empty())
        alert.buttons.push_back({tr("Show in Files"), Alert::Role::accept});
    alert.buttons.push_back({tr("OK"), Alert::Role::reject});
    // OK is always added last, so the default is 2 with recovery folders and 1 without.
    alert.defaultButton = static_cast<int>(alert.buttons.size()) - 1;
    const bool withFolders = !folders.empty();
    QPointer<ContentViewAlerts> self(this);
    ask(alert, [self, folders, withFolders](int button) {
        if (!self)
            return;
        self->view_.state().showCleanupResult.set(false);
        if (button == 0 && self->services_.exportReport)
            self->services_.exportReport();
        // Without recovery folders button 1 is OK, hence the check of withFolders before the index
        // is read as "Show in Files".
        if (withFolders && button == 1 && self->services_.showFolders) {
            // One file-manager window for each folder, in the report's order.
            for (const auto& folder : folders)
                self->services_.showFolders({folder});
        }
        // Cleared only after the export callback has been called, so the report is still in the
        // model at that moment.
        self->view_.model().cleanupReport.set(std::nullopt);
    });
}

void ContentViewAlerts::showError()
{
    const auto& message = view_.model().lastErrorMessage.value();
    // One alert at a time: a text published meanwhile follows the open one.
    if (!message || shownError_)
        return;
    // Set before ask(), which may answer immediately; the answer has to find the text it is
    // closing.
    shownError_ = message;
    Alert alert;
    alert.title = tr("Operation Failed");
    alert.message = qt(*message);
    alert.buttons = {{tr("OK"), Alert::Role::accept}};
    alert.icon = Alert::Icon::critical;
    QPointer<ContentViewAlerts> self(this);
    ask(alert, [self](int) {
        if (!self)
            return;
        // Emptied before showError() is called again, or its guard would return early. If A is
        // shown and B arrives meanwhile, closing A opens B; if the model still holds A, or
        // nothing, the error is cleared instead.
        const auto shown = std::exchange(self->shownError_, std::nullopt);
        const auto& current = self->view_.model().lastErrorMessage.value();
        if (current && current != shown) {
            self->showError();
            return;
        }
        self->view_.setErrorAlertShown(false);
    });
}

void ContentViewAlerts::askCleanSelected()
{
    auto& state = view_.state();
    const auto path = state.pathToClean.value();
    // The copy's own set and primary as they are when asked: the answer
    // comes later, when another set may be selected.
    std::optional<std::pair<std::string, std::string>> setAndPrimary;
    // Stays empty when the selected set has no primary or doesn't list the copy; a confirming
    // answer then cleans nothing.
    if (const auto* group = view_.selectedGroup(); group && group->primaryPath && path && lists(*group, path->path))
        setAndPrimary.emplace(group->id, *group->primaryPath);
    Alert alert;
    alert.title = tr("Clean Selected Duplicate?");
    alert.buttons = {{tr("Cancel"), Alert::Role::reject},
                     {tr("Don't Ask Again"), Alert::Role::destructive},
                     {tr("Clean"), Alert::Role::destructive}};
    std::optional<AppSettings::CleanupMode> fixedMode;
    if (path) {
        alert.message = qt(cleanSelectedMessage(path->path));
        fixedMode = offerTrashForClones(view_.model(), alert, {path->path});
    }
    alert.defaultButton = 0;
    QPointer<ContentViewAlerts> self(this);
    // The path is captured when asked, so a later change of pathToClean can't redirect the answer
    // to another copy.
    ask(alert, [self, path, setAndPrimary, fixedMode](int button) {
        if (!self)
            return;
        auto& pending = self->view_.state();
        pending.showPathCleanConfirm.set(false);
        const bool clean = fixedMode ? button == 1 : button == 1 || button == 2;
        if (!fixedMode && button == 1)
            turnOff(&AppSettings::Preferences::confirmCleanSelected);
        // The set is looked up again by its id, so a changed selection doesn't matter, but a set
        // that has gone, or has lost either path, stops the cleaning.
        if (clean && path && setAndPrimary && self->services_.cleanPath) {
            // Cleaned only while its set still lists both the copy and the primary.
            const auto current = self->view_.currentGroup(setAndPrimary->first);
            if (current && lists(*current, path->path) && lists(*current, setAndPrimary->second))
                self->services_.cleanPath(path->path, setAndPrimary->second, fixedMode);
        }
        pending.pathToClean.set(std::nullopt);
    });
}

}  // namespace geminor::app
