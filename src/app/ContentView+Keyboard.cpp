/*
 * Handles the list's keys for the whole window through an event filter on the application, which
 * is installed when the view is shown and removed when it is hidden. handleKeyDown decides whether
 * a press belongs to the view: true consumes it, false lets it travel on to the widget. What a key
 * does depends on activePane, which Tab switches between the groups table and the path list.
 */
#include "app/ContentView.h"

#include <QApplication>
#include <QKeyEvent>

#include "app/ContentViewPaths.h"
#include "app/Views/DetailPane.h"
#include "app/Views/GroupsTable.h"
#include "model/GeminorModel.h"

namespace geminor::app {

using content_view::fileURL;

namespace {

// The application's key presses while the content is shown, before any widget sees them.
class KeyFilter final : public QObject {
public:
    explicit KeyFilter(ContentView* view) : QObject(view), view_(view) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        return view_->handleKeyDown(watched, static_cast<const QKeyEvent&>(*event));
    }

private:
    ContentView* view_;
};

}  // namespace

void ContentView::installKeyMonitor()
{
    // Repeated show events must not stack filters, or one press would be handled twice.
    if (keyFilter_ != nullptr)
        return;
    keyFilter_ = new KeyFilter(this);
    qApp->installEventFilter(keyFilter_);
    // The filter's address serves as the mark that a monitor is installed; removal sets it back to
    // nullopt.
    state_.keyMonitor.set(reinterpret_cast<std::uintptr_t>(keyFilter_));
}

void ContentView::removeKeyMonitor()
{
    if (keyFilter_ == nullptr)
        return;
    // The filter is taken off the application before it is deleted, and the pointer is nulled so
    // that the next show installs a new one.
    qApp->removeEventFilter(keyFilter_);
    delete keyFilter_;
    keyFilter_ = nullptr;
    state_.keyMonitor.set(std::nullopt);
}

void ContentView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    installKeyMonitor();
    syncMenuBridge();
}

void ContentView::hideEvent(QHideEvent* event)
{
    removeKeyMonitor();
    QWidget::hideEvent(event);
}

bool ContentView::handleKeyDown(QObject* receiver, const QKeyEvent& event)
{
    if (model_->showsDuplicateFolders().value())
        return false;
    // An application filter also sees events sent to objects that are not widgets, such as the
    // QWindow. Those pass, and the press is handled when it reaches a widget.
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (widget == nullptr)
        return false;
    auto* main = window();
    // Presses in dialogs and other windows are left alone, and so are all presses when this view
    // is itself the top-level window.
    if (main == this || widget->window() != main)
        return false;
    // While text is edited, Space and the arrows belong to the editor. Both the focused widget and
    // the receiver are checked, as they can differ.
    if (editsText(QApplication::focusWidget()) || editsText(widget))
        return false;
    // The mask drops flags such as KeypadModifier, so an arrow on the keypad still counts as
    // pressed without modifiers.
    const auto modifiers =
        event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Shift+Tab arrives as Backtab and passes to the focus chain below.
    if (event.key() == Qt::Key_Tab) {
        if (modifiers & Qt::ShiftModifier)
            return false;
        switchFocusPane();
        return true;
    }
    // The Menu key, or Shift+F10, opens the menu of what the focused pane has selected.
    if ((event.key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
        (event.key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier))
        return openFocusedMenu();
    if (modifiers != Qt::NoModifier)
        return false;
    const bool inPathList = state_.activePane.value() == FocusPane::pathList;
    switch (event.key()) {
    case Qt::Key_Space:
        return previewFocusedItem();
    case Qt::Key_Down:
        // The arrows are consumed even when the selection cannot move, so at either end of the
        // list they do not reach the widget.
        inPathList ? movePathSelection(1) : moveGroupSelection(1);
        return true;
    case Qt::Key_Up:
        inPathList ? movePathSelection(-1) : moveGroupSelection(-1);
        return true;
    default:
        return false;
    }
}

bool ContentView::openFocusedMenu()
{
    const auto* group = selectedGroup();
    if (group == nullptr)
        return false;
    if (state_.activePane.value() == FocusPane::pathList) {
        // The row menu needs a visible detail view as well as a selected copy; otherwise the key
        // is passed on.
        if (const auto* copy = selectedPath(); copy != nullptr && detailView_->isVisible()) {
            detailView_->openRowMenu(copy->id);
            return true;
        }
        return false;
    }
    const auto row = groupsCoordinator_->model().rowOf(group->id);
    if (!row)
        return false;
    groupsTable_->openMenuForRow(*row);
    return true;
}

void ContentView::switchFocusPane()
{
    if (state_.activePane.value() == FocusPane::pathList) {
        state_.activePane.set(FocusPane::groupsTable);
        return;
    }
    const auto* group = selectedGroup();
    // Without a selected set there are no paths to move to, so the pane stays. The caller consumes
    // Tab all the same.
    if (group == nullptr)
        return;
    state_.activePane.set(FocusPane::pathList);
    // A copy that is already selected is kept; the first one is taken only when none is.
    if (!state_.selectedPathID.value() && !group->paths.empty())
        state_.selectedPathID.set(group->paths.front().id);
}

bool ContentView::previewFocusedItem()
{
    const DuplicatePath* copy = nullptr;
    if (state_.activePane.value() == FocusPane::pathList) {
        copy = selectedPath();
    } else if (const auto* group = selectedGroup(); group != nullptr && !group->paths.empty()) {
        // In the groups table a set is previewed by its first copy.
        copy = &group->paths.front();
    }
    if (copy == nullptr)
        return false;
    const auto url = fileURL(copy->path);
    // Space opens, closes or retargets the panel. With a.jpg shown, Space on b.jpg switches to
    // b.jpg, and a second Space closes the panel. The URL is set before the panel opens, so it
    // does not open on the previous file.
    if (!state_.showPreviewPanel.value()) {
        state_.previewPanelURL.set(url);
        state_.showPreviewPanel.set(true);
    } else if (state_.previewPanelURL.value() == url) {
        state_.showPreviewPanel.set(false);
    } else {
        state_.previewPanelURL.set(url);
    }
    return true;
}

}  // namespace geminor::app
