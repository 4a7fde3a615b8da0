#include "app/ContentView.h"

#include <QStackedWidget>

#include <algorithm>
#include <utility>

#include "app/ContentViewPaths.h"
#include "app/MenuActionBridge.h"
#include "app/Views/DetailPane.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/GroupsTable.h"
#include "model/GeminorModel.h"

namespace geminor::app {

using content_view::fileURL;
using content_view::pathOfFileURL;

// A new set selects its first copy before the bridge hears of it; an open
// preview follows it.
void ContentView::selectionChanged()
{
    state_.activePane.set(FocusPane::groupsTable);
    const auto* group = selectedGroup();
    if (group != nullptr && !group->paths.empty())
        state_.selectedPathID.set(group->paths.front().id);
    else
        state_.selectedPathID.set(std::nullopt);
    if (state_.showPreviewPanel.value()) {
        if (const auto* shown = selectedGroup(); shown != nullptr && !shown->paths.empty())
            state_.previewPanelURL.set(fileURL(shown->paths.front().path));
    }
    showSelectedGroup();
    syncMenuBridge();
}

// A set that left the list (filtered out, cleaned, rescanned away) leaves the
// placeholder, not an empty header.
void ContentView::showSelectedGroup()
{
    const auto* group = selectedGroup();
    detailView_->setGroup(group);
    detailPaneHost_->setCurrentWidget(group != nullptr ? detailHost_ : static_cast<QWidget*>(detailEmpty_));
}

// Folders mode has no selected set; the one the user had comes back with
// Files mode, and its copy with it while the set still holds that path.
void ContentView::setAsideSelection()
{
    if (const auto& id = state_.selectedGroupID.value()) {
        const auto* copy = selectedPath();
        asideSelection_ = AsideSelection{*id, copy != nullptr ? std::optional<std::string>(copy->path) : std::nullopt};
    }
    state_.selectedGroupID.set(std::nullopt);
    state_.selectedPathID.set(std::nullopt);
}

void ContentView::restoreSelection()
{
    auto aside = std::exchange(asideSelection_, std::nullopt);
    if (!aside || state_.selectedGroupID.value())
        return;
    state_.selectedGroupID.set(aside->groupID);
    const auto* group = selectedGroup();
    if (group == nullptr || !aside->path)
        return;
    for (const auto& copy : group->paths) {
        if (copy.path == *aside->path)
            state_.selectedPathID.set(copy.id);
    }
}

// The preview shows a file of the list: once its file has left every listed
// set (its set filtered out, cleaned or rescanned away, or the file cleaned
// from its set), the selected file takes its place, or "No Preview" when the
// selection is not listed either. An open panel without a file shows the
// selected one again once it is listed.
void ContentView::keepPreviewListed()
{
    const auto* group = selectedGroup();
    const auto& url = state_.previewPanelURL.value();
    if (!url && !state_.showPreviewPanel.value())
        return;
    if (url) {
        const std::string shown = pathOfFileURL(*url);
        const auto holds = [&shown](const DuplicateGroup& set) {
            return std::any_of(set.paths.begin(), set.paths.end(), [&](const auto& copy) { return copy.path == shown; });
        };
        // Most often the file is a copy of the selected set: the whole list
        // is looked through only when it is not.
        if (group != nullptr && holds(*group))
            return;
        const auto& listed = model_->filteredGroups.value();
        if (std::any_of(listed.begin(), listed.end(), [&](const auto& other) { return other != nullptr && holds(*other); }))
            return;
    }
    const auto* copy = selectedPath();
    if (copy == nullptr && group != nullptr && !group->paths.empty())
        copy = &group->paths.front();
    state_.previewPanelURL.set(copy != nullptr ? std::optional<std::string>(fileURL(copy->path)) : std::nullopt);
}

const DuplicateGroup* ContentView::selectedGroup() const
{
    const auto& id = state_.selectedGroupID.value();
    if (!id)
        return nullptr;
    // The table shows the listed sets as published and finds them by id.
    if (groupsCoordinator_ == nullptr)
        return nullptr;
    const auto& rows = groupsCoordinator_->model();
    const auto row = rows.rowOf(*id);
    return row ? rows.group(*row) : nullptr;
}

// A rebuilt list gives every copy a new identifier: the copy the user had
// selected stays selected when the set still holds its path.
void ContentView::keepSelectedCopy()
{
    const auto& id = state_.selectedPathID.value();
    const auto* group = selectedGroup();
    const auto& shown = detailView_->group();
    if (!id || group == nullptr || shown.id != group->id || selectedPath() != nullptr)
        return;
    const auto was = std::find_if(shown.paths.begin(), shown.paths.end(), [&](const auto& copy) { return copy.id == *id; });
    if (was == shown.paths.end())
        return;
    const auto now = std::find_if(group->paths.begin(), group->paths.end(),
                                  [&](const auto& copy) { return copy.path == was->path; });
    if (now != group->paths.end())
        state_.selectedPathID.set(now->id);
}

const DuplicatePath* ContentView::selectedPath() const
{
    const auto* group = selectedGroup();
    const auto& id = state_.selectedPathID.value();
    if (group == nullptr || !id)
        return nullptr;
    for (const auto& copy : group->paths) {
        if (copy.id == *id)
            return &copy;
    }
    return nullptr;
}

void ContentView::moveGroupSelection(int step)
{
    if (model_->showsDuplicateFolders().value())
        return;
    const auto& groups = model_->filteredGroups.value();
    if (groups.empty())
        return;
    const auto* current = selectedGroup();
    if (current == nullptr) {
        state_.selectedGroupID.set(groups.front()->id);
        return;
    }
    // The table's rows are the list's positions.
    const auto row = groupsCoordinator_->model().rowOf(current->id);
    if (!row)
        return;
    const auto index = static_cast<long>(*row) + step;
    if (index < 0 || index >= static_cast<long>(groups.size()))
        return;
    state_.selectedGroupID.set(groups[static_cast<std::size_t>(index)]->id);
}

void ContentView::movePathSelection(int step)
{
    if (model_->showsDuplicateFolders().value())
        return;
    const auto* group = selectedGroup();
    if (group == nullptr || group->paths.empty())
        return;
    const auto* current = selectedPath();
    if (current == nullptr) {
        state_.selectedPathID.set(group->paths.front().id);
        return;
    }
    const auto index = static_cast<long>(current - group->paths.data()) + step;
    if (index < 0 || index >= static_cast<long>(group->paths.size()))
        return;
    state_.selectedPathID.set(group->paths[static_cast<std::size_t>(index)].id);
}

}  // namespace geminor::app
