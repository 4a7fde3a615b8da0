#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/Observable.h"
#include "cleanup/CleanupSummary.h"
#include "model/CleanupPlans.h"
#include "model/DuplicateGroup.h"
#include "model/SortOrders.h"

namespace geminor::app {

// The pane the arrow keys move the selection in.
enum class FocusPane { groupsTable, pathList };

using geminor::CleanupSummary;
using FolderCleanPlan = geminor::FolderCleanPlan;

// The main window's own state, in one place for the window, its sheets and
// the menu actions. Every field is observable, so a handler runs only when
// its value really changes. Main thread only.
struct WindowState {
    Observable<std::optional<std::string>> selectedGroupID;
    Observable<std::optional<CopyID>> selectedPathID;
    Observable<FocusPane> activePane{FocusPane::groupsTable};
    Observable<bool> showSettings{false};
    Observable<bool> showingAbout{false};
    Observable<bool> showActivityLog{false};
    Observable<std::optional<FolderCleanPlan>> folderCleanPlan;
    Observable<std::optional<std::pair<std::string, std::string>>> folderCleanRefusal;
    Observable<std::int64_t> unreadErrorCount{0};
    Observable<bool> showFolders{false};
    Observable<std::string> searchText;
    Observable<bool> showFilteringIndicator{false};
    Observable<bool> showPreviewPanel{false};
    Observable<std::optional<std::string>> previewPanelURL;
    Observable<std::vector<SortKey>> sortOrder{defaultSortOrder()};
    Observable<bool> showCleanAllConfirm{false};
    Observable<std::optional<DuplicateGroup>> batchActionGroup;
    Observable<bool> showCleanupConfirm{false};
    // Shared, never copied: a summary may hold a million files.
    Observable<std::shared_ptr<const CleanupSummary>> cleanupSummary;
    Observable<bool> showCleanupResult{false};
    Observable<std::optional<DuplicateGroup>> assetRecordGroup;
    Observable<bool> showConvertToLiveConfirm{false};
    Observable<bool> showStopScanConfirm{false};
    Observable<std::optional<std::function<void()>>> convertToLiveAction;
    Observable<bool> showPathCleanConfirm{false};
    Observable<std::optional<DuplicatePath>> pathToClean;
    Observable<bool> showRenameSheet{false};
    Observable<std::string> renamePath;
    Observable<std::string> renameNewName;
    // Opens the NAS helper sheet; the window keeps it until the model
    // publishes the sheet's flag itself.
    Observable<bool> showNASHelperSheet{false};
    // The installed key filter while the window's content is on screen.
    Observable<std::optional<std::uint64_t>> keyMonitor;
};

}  // namespace geminor::app
