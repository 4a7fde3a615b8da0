/*
 * Boils the model's flags and the window's state down to one status and the words that go with it.
 * ListStatusView::of runs the whole path: it takes a snapshot of the flags, has chooseListStatus
 * pick the first status that applies, then fills in the bar and line that status needs. The texts
 * of the empty states don't travel in that view; they are looked up by status through
 * emptyStateText.
 */
#include "app/Views/ListStatusContent.h"

#include <algorithm>

#include "app/WindowState.h"
#include "model/GeminorModel.h"

namespace geminor::app {

ListStatusInputs ListStatusInputs::of(const GeminorModel& model, const WindowState& state)
{
    ListStatusInputs inputs;
    inputs.isCleaningUp = model.isCleaningUp.value();
    inputs.isPromoting = model.isPromoting.value();
    inputs.isUpdatingDatabase = model.isUpdatingDatabase.value();
    inputs.showFilteringIndicator = state.showFilteringIndicator.value();
    inputs.isScanning = model.isScanning.value();
    // The full list and the filtered one are recorded apart, so that a filter hiding everything
    // can be told from having no duplicates at all.
    inputs.hasDuplicateGroups = !model.duplicateGroups().value().empty();
    inputs.hasFilteredGroups = !model.filteredGroups.value().empty();
    inputs.hasSourceFolders = !model.sourceFolders().value().empty();
    return inputs;
}

// The first condition that holds wins, so the order is the priority. A running scan with no groups
// and no folders gives none, not addSourceFolder, because isScanning is tested before the lists
// are.
ListStatus chooseListStatus(const ListStatusInputs& in)
{
    if (in.isCleaningUp)
        return ListStatus::cleanupProgress;
    if (in.isPromoting)
        return ListStatus::promoting;
    if (in.isUpdatingDatabase)
        return ListStatus::updatingDatabase;
    if (in.showFilteringIndicator)
        return ListStatus::filtering;
    if (in.isScanning)
        return ListStatus::none;
    if (in.hasDuplicateGroups)
        return in.hasFilteredGroups ? ListStatus::none : ListStatus::noMatches;
    return in.hasSourceFolders ? ListStatus::noDuplicates : ListStatus::addSourceFolder;
}

bool isFramedCard(ListStatus status)
{
    return status == ListStatus::cleanupProgress || status == ListStatus::filtering;
}

EmptyStateText emptyStateText(ListStatus status)
{
    switch (status) {
    case ListStatus::noMatches:
        return {"line.3.horizontal.decrease.circle", "No Matches", "No duplicates match the current filter."};
    case ListStatus::noDuplicates:
        return {"checkmark.circle", "No Duplicates", "Press Scan to scan for duplicates."};
    case ListStatus::addSourceFolder:
        return {"folder.badge.plus", "Add a Source Folder", ""};
    default:
        return {};
    }
}

// The floor of 1 avoids 0/0 while the total is still zero. 3 of 12 gives 0.25, 0 of 0 gives 0, and
// 5 of 4 is clamped to 1.
double cleanupProgressFraction(std::int64_t processed, std::int64_t total)
{
    const double done = static_cast<double>(processed);
    const double of = static_cast<double>(std::max<std::int64_t>(total, 1));
    return std::clamp(done / of, 0.0, 1.0);
}

std::string cleanupProgressLine(bool isQuitting, const std::string& progress)
{
    return isQuitting ? std::string("Finishing the current file, then quitting\u2026") : progress;
}

std::string busyCardText(ListStatus status, const std::string& searchText)
{
    switch (status) {
    case ListStatus::promoting:
        return "Promoting primaries\u2026";
    case ListStatus::updatingDatabase:
        return "Updating database\u2026";
    case ListStatus::filtering:
        return searchText.empty() ? "Updating the list\u2026" : "Searching\u2026";
    default:
        return {};
    }
}

ListStatusView ListStatusView::of(const GeminorModel& model, const WindowState& state)
{
    ListStatusView view;
    view.status = chooseListStatus(ListStatusInputs::of(model, state));
    if (view.status == ListStatus::cleanupProgress) {
        view.progress = cleanupProgressFraction(model.cleanupProcessed.value(), model.cleanupTotal.value());
        view.line = cleanupProgressLine(model.isQuitting.value(), model.cleanupProgress.value());
    } else {
        // For none and the empty states this text is empty, so two such views compare equal even
        // when the search text differs.
        view.line = busyCardText(view.status, state.searchText.value());
    }
    return view;
}

std::string quitBarText(bool isCleaningUp)
{
    return isCleaningUp ? "Quitting when the current file is done and the cleanup report is saved\u2026"
                        : "Quitting when the scan has saved the files hashed so far\u2026";
}

}  // namespace geminor::app
