#pragma once

// The one observable object behind the main window: the duplicate sets, the
// list filter, the folder tree and the flags of the running work. Main thread
// only. Background work captures copies of what it needs and hands its
// results back through the main executor, where the generation counters
// decide whether they still apply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cleanup/CleanupEngine.h"
#include "cleanup/CleanupReport.h"
#include "model/CleanupPlans.h"
#include "foundation/AppSettings.h"
#include "foundation/BookmarkManager.h"
#include "nas/NASHelperConnection.h"
#include "nas/NASHelperDeploy.h"
#include "model/DuplicateFolders.h"
#include "model/DuplicateGroup.h"
#include "model/FolderTree.h"
#include "model/HashFile.h"
#include "model/SortOrders.h"
#include "model/UiPrompts.h"
#include "platform/CancellationFlag.h"
#include "platform/Date.h"
#include "platform/DesktopNotifier.h"
#include "platform/Published.h"
#include "platform/Workspace.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/engine/SourceManager.h"
#include "scan/watcher/FileEventHandler.h"
#include "scan/watcher/FileSystemWatcher.h"

namespace geminor {

class LazySearchIndex;  // model/FilterMatching.h
class ScanCache;
struct HerdlineDuplicateExport;
struct HerdlineImportWork;
namespace HerdlineImport {
struct ResolvedGroup;
}

// The groups in order, then the flattened nested groups of each in turn.
std::vector<DuplicateFolderGroup> flattenFolderGroups(const std::vector<DuplicateFolderGroup>& groups);

// One in-memory edit of the published sets, made after the database already
// holds the change (a cleanup or a rename), so that no full refresh is needed.
struct GroupMutation {
    enum class Kind : std::uint8_t { removePath, markClone, renamePath };
    Kind kind = Kind::removePath;
    std::string assetID;
    std::string path;     // the copy; for renamePath its old path
    std::string newPath;  // renamePath only

    static GroupMutation removePath(std::string assetID, std::string path)
    {
        return {Kind::removePath, std::move(assetID), std::move(path), {}};
    }
    static GroupMutation markClone(std::string assetID, std::string path)
    {
        return {Kind::markClone, std::move(assetID), std::move(path), {}};
    }
    static GroupMutation renamePath(std::string assetID, std::string oldPath, std::string newPath)
    {
        return {Kind::renamePath, std::move(assetID), std::move(oldPath), std::move(newPath)};
    }
    friend bool operator==(const GroupMutation&, const GroupMutation&) = default;
};

// How background verification cuts its sets into batches, as [begin, end)
// positions: a batch takes sets while its copies number fewer than
// `minimumCopies`; the set that reaches it closes the batch.
std::vector<std::pair<std::size_t, std::size_t>> verificationBatches(const std::vector<DuplicateGroup>& sets,
                                                                     std::size_t minimumCopies = 1000);

// A folder the user chose for scanning. Plain value.
struct SourceFolder {
    std::string id;    // new for every added folder
    std::string path;  // absolute, no final "/" except for "/" itself
    std::optional<std::vector<std::uint8_t>> bookmarkData;
    bool isAvailable = true;  // reachable now

    // The last path component; for "/" the root file system's label, else
    // "Root". As the window shows it: escaped as the logs write names
    // (ControlCharacters.h), so that names that differ show apart.
    std::string displayName() const;
    // The names of a list of folders as the window shows them, in order:
    // each displayName, but where folders share their last component, as
    // much of their paths as tells them apart ("a/photos", "b/photos"),
    // escaped alike.
    static std::vector<std::string> displayNames(const std::vector<SourceFolder>& folders);
    friend bool operator==(const SourceFolder&, const SourceFolder&) = default;
};

class GeminorModel : public std::enable_shared_from_this<GeminorModel>, public FSEventDirectoryReceiver {
public:
    using Extensions = std::set<std::string, std::less<>>;
    using TaskHandle = std::shared_ptr<platform::CancellationFlag>;
    // The sets as the filter passes share them: each set an immutable value
    // of its own, so an edit replaces only the sets it touches and a pass
    // copies only the sets it publishes.
    using SharedGroups = std::shared_ptr<const std::vector<std::shared_ptr<const DuplicateGroup>>>;

    // The list filter in force.
    struct ListFilter {
        std::string search;
        Extensions extensions;
        std::optional<std::string> folder;
        friend bool operator==(const ListFilter&, const ListFilter&) = default;
    };

    // The inputs a folder tree was built from; the tree is rebuilt only when
    // they differ.
    struct FolderTreeKey {
        std::int64_t groupsVersion = 0;
        Extensions extensions;
        std::string searchText;
        std::vector<std::string> sourceRoots;
        friend bool operator==(const FolderTreeKey&, const FolderTreeKey&) = default;
    };

    struct HiddenFolderGroups {
        std::int64_t count = 0;
        std::uint64_t bytes = 0;
        friend bool operator==(const HiddenFolderGroups&, const HiddenFolderGroups&) = default;
    };

    // The inputs of one filter pass, captured on the main thread.
    struct FilterRequest {
        // Shared with the model: a pass reads it and copies only what it keeps.
        SharedGroups groups;
        std::string searchText;
        Extensions extensions;
        std::vector<std::string> sourceRoots;
        std::optional<std::string> chosenFolder;
        std::vector<SortKey> sortOrder;
        std::optional<FolderTree> reusableTree;
        std::int64_t generation = 0;
        FolderTreeKey treeKey;
        // The needle search over `groups`, made by the first pass that needs it.
        std::shared_ptr<LazySearchIndex> searchIndex;
        // The order of the whole of `groups` by `sortOrder`, likewise.
        std::shared_ptr<LazyListOrder> listOrder;
        // The folders of the whole of `groups` under `sourceRoots`, likewise.
        std::shared_ptr<LazyFolderIndex> folderIndex;
    };

    // What a pass hands to the main thread; none when it was cancelled.
    struct FilterResult {
        std::vector<std::shared_ptr<const DuplicateGroup>> sorted;
        std::optional<std::string> effectiveFolder;
        std::optional<FolderTree> newTree;
    };

    static constexpr const char* isStaticImportKey = "app.norvale.geminor.isStaticImport";
    static constexpr const char* showFolderSidebarKey = "app.norvale.geminor.showFolderSidebar";
    static constexpr const char* sourceFoldersKey = "app.norvale.geminor.sourceFolders";
    // Stored while an import writes its sets: the folder list and start time
    // it will have, and the static flag from before it, for a start after a
    // crash in between (settleInterruptedHerdlineImport).
    static constexpr const char* herdlineImportPendingKey = "app.norvale.geminor.herdlineImportPending";

    // `db` outlives the model; `scanCache` is the model's own mirror.
    static std::shared_ptr<GeminorModel> create(ProcessedFilesDatabase& db, std::shared_ptr<ScanCache> scanCache,
                                                std::optional<AppSettings::Preferences> fixedPreferences);
    // The model of the window, when one lives (never one in fixed-preferences mode).
    static std::shared_ptr<GeminorModel> current();

    ~GeminorModel();
    GeminorModel(const GeminorModel&) = delete;
    GeminorModel& operator=(const GeminorModel&) = delete;

    // --- Collaborators ---
    ProcessedFilesDatabase& db;
    const std::shared_ptr<ScanCache> scanCache;
    const std::optional<AppSettings::Preferences> fixedPreferences;
    const bool hasFixedPreferences;
    // Dialogs the model needs from the user; set by the application (or a
    // test) before any operation that asks. Without one, those operations end
    // without asking.
    std::shared_ptr<UiPrompts> uiPrompts;

    // --- Source folders and watching ---
    // Every change goes through setSourceFolders, which keeps sourceRootPaths in step.
    const platform::Published<std::vector<SourceFolder>>& sourceFolders() const { return sourceFolders_; }
    void setSourceFolders(std::vector<SourceFolder> folders);
    // Per folder id, the paths of the other source folders nested inside it.
    std::map<std::string, std::vector<std::string>> folderExclusions;
    // How bookmarks are made and resolved; tests give a slow or failing resolver.
    BookmarkManager bookmarkManager;
    platform::Published<bool> isWatching{false};
    const platform::Published<bool>& isStaticImport() const { return isStaticImport_; }
    void setIsStaticImport(bool value);
    bool isRestoringFolders = false;

    // --- NAS agents ---
    // What the NAS helper operations use; tests inject their own.
    struct NASHelperServices {
        std::shared_ptr<platform::SecretStore> secrets;  // none: the system keyring
        MountLookup mountLookup = platform::mountedVolume;
        NASHelperCheck::Environment check;
        NASHelperDeploy::Options deploy;
        std::string appVersion;  // empty: the application's
        double waitPause = 2.0;
        double waitLimit = 1800.0;
        std::function<std::chrono::steady_clock::time_point()> clock;  // none: the steady clock
    };
    NASHelperServices nasHelperServices;
    std::map<std::string, std::string> nasHelperShareOfFolder;  // folder id -> share key
    platform::Published<std::vector<NASHelperShareStatus>> nasHelperShares;
    std::map<std::string, RemoteScanSource> nasHelperRemotes;  // share key -> connected agent
    struct NASHelperWait;
    std::map<std::string, std::shared_ptr<NASHelperWait>> nasHelperWaitTasks;  // share key -> running wait
    // (listAllShares, alertOnNewFailures, completion); the scan request and
    // the event intake call it; tests may replace it.
    std::function<void(bool, bool, std::function<void()>)> recheckNASHelpers =
        [this](bool listAllShares, bool alertOnNewFailures, std::function<void()> completion) {
            recheckNASHelperShares(listAllShares, alertOnNewFailures, std::move(completion));
        };
    // (failed share roots, agent errors) of a scan.
    std::function<void(const std::vector<std::string>&, const std::vector<std::string>&)> markNASHelpersLost =
        [this](const std::vector<std::string>& roots, const std::vector<std::string>& errors) {
            markNASHelperSharesLost(roots, errors);
        };
    void recheckNASHelperShares(bool listAllShares, bool alertOnNewFailures, std::function<void()> completion);
    void markNASHelperSharesLost(const std::vector<std::string>& failedShareRoots,
                                 const std::vector<std::string>& helperErrors);
    void connectNASHelper(const SMBShare& share);
    void disconnectNASHelper(const SMBShare& share);
    // The share's settings (made when missing) and its access code (made and
    // stored when missing), found off the main thread; `then` gets none when
    // the keyring failed, after the row shows why.
    void ensureNASHelperSettings(
        const SMBShare& share,
        std::function<void(std::optional<NASHelperConfig> settings, std::optional<std::string> code)> then);
    void applyNASHelperConnection(const SMBShare& share, const NASHelperConnection& connection);
    void setNASHelperState(const std::string& shareKey, NASHelperShareStatus::State state);
    void deployNASHelper(const SMBShare& share);
    void waitForNASHelper(const SMBShare& share, const NASHelperConfig& settings);
    void beginNASHelperUninstall(const SMBShare& share);
    void removeNASHelperFromShare(const SMBShare& share);
    void cancelNASHelperAction(const SMBShare& share);
    // For tests: waits until the NAS helper's background tasks have returned.
    static void waitUntilNASHelperTasksEnded();

    // --- Clone capability ---
    // Source-folder path -> why its volume cannot hold clones.
    platform::Published<std::map<std::string, std::string>> cloneCapability;
    std::set<std::string> cloneCapabilityChecked;
    // Display names of the checked folders, looked up with the check.
    std::map<std::string, std::string> cloneCapabilityNames;
    // The cleanup mode while the user has picked none, from the last check:
    // clones when every source folder's volume supports them, else Move to
    // Trash. A model on the stored preferences also sets the settings
    // manager's default, which the window's labels read.
    platform::Published<AppSettings::CleanupMode> defaultCleanupMode{AppSettings::CleanupMode::trash};
    // The mode a cleanup uses now: the one picked (fixed or stored), else the default above.
    AppSettings::CleanupMode cleanupMode() const;
    // The warning before a cleanup of `summary` in `mode`: set when clones
    // are asked for and some of its files lie in source folders whose volumes
    // hold none, which that run could not replace.
    std::optional<std::string> clonesUnavailableText(const CleanupSummary& summary,
                                                     AppSettings::CleanupMode mode) const;
    // The same warning before a quick cleanup of the copies at `paths` in the
    // mode a cleanup uses now.
    std::optional<std::string> clonesUnavailableText(const std::vector<std::string>& paths) const;

    // --- Scan state and progress ---
    platform::Published<bool> isScanning{false};
    platform::Published<bool> isLoadingResults{false};
    std::atomic<bool> isStopping{false};
    std::atomic<std::int64_t> scanGeneration{0};
    std::int64_t activeScanJobs = 0;
    platform::Published<std::string> scanProgress{std::string()};
    platform::Published<std::string> processingStatus{std::string("Idle")};
    platform::Published<std::optional<platform::Date>> lastScanDate;
    std::int64_t resetCount = 0;
    std::vector<std::function<void()>> resetCompletions;
    // A request among the pending ones wants the file replaced.
    bool resetReplacesFile_ = false;
    std::set<std::string> pendingFSEventDirs;
    std::vector<std::string> includePatterns;
    std::optional<platform::Date> scanStartedAt;
    platform::Published<std::optional<ScanProgressInfo>> scanProgressInfo;
    // Purges of removed folders waiting for the running scan jobs to end.
    std::vector<std::function<void()>> parkedPurges;
    // The generation of the newest folder removal whose purge holds the scan
    // flags; only that purge's end hands them back.
    std::optional<std::int64_t> purgeHoldingScanFlags;
    // Empties the application's thumbnail memory cache; unset headless.
    std::function<void()> flushThumbnailCache;

    // --- Results and the list filter ---
    const platform::Published<std::vector<DuplicateGroup>>& duplicateGroups() const { return duplicateGroups_; }
    // `snapshot`, when given, is an equal copy made off the main thread for
    // the filter passes; without one the next pass makes it.
    void setDuplicateGroups(std::vector<DuplicateGroup> groups, SharedGroups snapshot = nullptr);
    std::int64_t groupsVersion = 0;
    // The listed sets, shared with the filter passes' snapshot: a pass
    // publishes a hundred thousand sets without copying one.
    platform::Published<std::vector<std::shared_ptr<const DuplicateGroup>>> filteredGroups;
    platform::Published<std::int64_t> filteredGroupsVersion{0};
    platform::Published<std::int64_t> filterChangeVersion{0};
    platform::Published<bool> isFiltering{false};
    std::optional<ListFilter> publishedFilter;
    TaskHandle filterTask;
    std::int64_t filterGeneration = 0;
    platform::Published<std::string> currentSearchText{std::string()};
    const platform::Published<Extensions>& selectedFileExtensions() const { return selectedFileExtensions_; }
    void setSelectedFileExtensions(Extensions extensions);
    std::vector<SortKey> currentSortOrder = defaultSortOrder();
    platform::Published<std::int64_t> totalAssets{0};
    platform::Published<std::int64_t> totalDuplicates{0};
    platform::Published<std::uint64_t> totalWastedBytes{0};
    platform::Published<std::int64_t> duplicateSetsTotal{0};
    platform::Published<std::vector<std::pair<std::string, std::int64_t>>> fileExtensionCounts;
    // The paths of the source folders, in the user's order; the source-folder
    // list itself keeps them in step.
    std::vector<std::string> sourceRootPaths;

    // --- Folder tree and duplicate folders ---
    platform::Published<FolderTree> folderTree;
    std::optional<FolderTreeKey> folderTreeKey;
    std::unordered_set<std::string> seenFolderRoots;
    platform::Published<std::unordered_set<std::string>> expandedFolders;
    platform::Published<std::optional<std::string>> selectedFolder;
    std::optional<std::string> chosenFolder;
    const platform::Published<bool>& showFolderSidebar() const { return showFolderSidebar_; }
    void setShowFolderSidebar(bool value);
    const platform::Published<bool>& showsDuplicateFolders() const { return showsDuplicateFolders_; }
    void setShowsDuplicateFolders(bool value);
    const platform::Published<bool>& showsSmallFolderGroups() const { return showsSmallFolderGroups_; }
    void setShowsSmallFolderGroups(bool value);
    std::vector<DuplicateFolderGroup> duplicateFolderGroups;
    std::int64_t folderGroupsVersion = -1;
    TaskHandle folderGroupsTask;
    platform::Published<bool> isFindingDuplicateFolders{false};
    platform::Published<std::vector<DuplicateFolderGroup>> visibleFolderGroups;
    platform::Published<std::int64_t> visibleFolderGroupsVersion{0};
    platform::Published<HiddenFolderGroups> hiddenSmallFolderGroups;

    // --- Cleanup state ---
    platform::Published<bool> isUpdatingDatabase{false};
    platform::Published<bool> isPromoting{false};
    platform::Published<bool> isPreparingFolderAction{false};
    platform::Published<bool> isCleaningUp{false};
    platform::Published<std::string> cleanupProgress{std::string()};
    platform::Published<std::int64_t> cleanupProcessed{0};
    platform::Published<std::int64_t> cleanupTotal{0};
    std::atomic<bool> cleanupCancelled{false};
    // Automatic report saves started and not yet ended; the quit waits for 0.
    std::int64_t cleanupReportsSaving = 0;
    // The last finished run's report, kept for export; and the report the
    // cleanup result sheet shows while it is set.
    platform::Published<std::optional<CleanupReport>> lastCleanupReport;
    platform::Published<std::optional<CleanupReport>> cleanupReport;

    // --- Cleanup requests, progress and finish ---
    // A quick cleanup of the copy at `path` of the first set that lists it,
    // against `primaryPath`; names the file when no set lists it any more.
    // Without a `mode`, the one a cleanup uses now.
    void cleanPath(const std::string& path, const std::string& primaryPath,
                   std::optional<AppSettings::CleanupMode> mode = std::nullopt);
    // A quick cleanup of every copy of `group` that is neither primary, clone
    // nor protected; nothing for a set without a primary.
    void cleanGroup(const DuplicateGroup& group, std::optional<AppSettings::CleanupMode> mode = std::nullopt);
    // A quick cleanup of `items`, in the stored cleanup mode unless `mode` is given.
    void startCleanup(std::vector<CleanupItem> items, std::optional<AppSettings::CleanupMode> mode = std::nullopt);
    // Starts a run unless one is going. A run that is not quick stops
    // background verification first. Without a summary one is planned here
    // from the published sets, of `folder` or of the whole list.
    void performCleanup(AppSettings::CleanupMode mode, const std::optional<std::string>& folder,
                        std::optional<CleanupSummary> summary, bool quick,
                        std::function<void(CleanupReport&, bool, const CleanupServices&)> completion = {});
    // The engine's posts, on the main thread; each does nothing once the model is gone.
    static void advanceCleanupProgress(const std::weak_ptr<GeminorModel>& weakModel);
    static void setCleanupProgress(const std::weak_ptr<GeminorModel>& weakModel, std::int64_t count,
                                   std::size_t total);
    // A run that an error stopped (`failure`) keeps its report and edits
    // like any other and shows the failure as the model's error text, in
    // place of the run's result.
    static void finishCleanup(const std::weak_ptr<GeminorModel>& weakModel, CleanupReport report, bool quick,
                              std::vector<GroupMutation> mutations,
                              std::optional<std::string> failure = std::nullopt);
    // Keeps `report` as the last one and, unless the preferences are fixed,
    // writes it as CSV on the reports queue.
    void saveCleanupReport(const CleanupReport& report);
    // For tests and the driver: waits until every report save queued so far
    // has written or failed (their main-thread ends still need a pump).
    static void waitUntilReportSavesEnded();
    // For tests and the driver: waits until every run's engine thread has returned.
    static void waitUntilCleanupRunsEnded();
    // Tests and the driver adjust each run's job here (a failing Trash, a
    // probe between checks and action); the application sets none.
    std::function<void(CleanupJob&)> prepareCleanupJob;

    // --- Folder actions and cleanup plans ---
    // The snapshot a plan is computed from; main thread only.
    FolderActionInput makeFolderActionInput(const std::optional<std::string>& folder) const;
    // What a cleanup of the whole list (no folder) or of one sidebar folder
    // would do; `done` runs on the main thread. `isPreparingFolderAction` is
    // set meanwhile.
    void cleanupSummary(const std::optional<std::string>& folder, std::function<void(CleanupSummary)> done);
    // The confirmation text of `summary` under the stored preferences, in
    // `mode` when given, else in the mode in effect.
    std::string cleanupConfirmationText(const CleanupSummary& summary,
                                        std::optional<AppSettings::CleanupMode> mode = std::nullopt) const;
    // Making a folder's copies primary: plan, then carry out. `completion`
    // runs once the new primaries are stored (at once for a plan without
    // changes), never after a failure.
    void primaryPlan(const std::string& folder, std::function<void(PrimaryPlan)> done);
    void prepareFolderAction(PrimaryPlan plan, std::function<void()> completion = {});
    // Keeping a folder's files as the originals and cleaning every other copy.
    void originalsCleanupPlan(const std::string& folder, std::function<void(OriginalsCleanupPlan)> done);
    void cleanOriginals(OriginalsCleanupPlan plan, AppSettings::CleanupMode mode);
    // Cleaning all but `kept` of a group of identical folders: check, then run.
    void checkFolderClean(const std::string& kept, const std::vector<std::string>& folders,
                          std::function<void(FolderCleanCheck)> done);
    void cleanFolders(FolderCleanPlan plan, AppSettings::CleanupMode mode, bool includeUnmatched);

    // The refusal of a cleanup or folder action while another one runs.
    static constexpr const char* cleanupRunningText =
        "A cleanup is already running. Wait for it to finish, then try again.";

private:
    // What the engine sees of the model; made with the model's first run.
    class CleanupRunHost;
    std::shared_ptr<CleanupRunHost> cleanupHost_;
    // The continuation of prepareFolderAction once the database answered:
    // rebuilds the changed sets, then runs `completion` or shows the toast.
    void markFolderPrimary(bool success, const std::string& name, const PrimaryPlan& plan, double elapsed,
                           std::function<void()> completion);
    // The filter passes' snapshot of the sets, made now when there is none.
    SharedGroups currentGroupsSnapshot();

public:
    // --- Reports ---
    // The clock the duplicates report's proposed name is dated by; none: now.
    std::function<platform::Date()> reportClock;
    // Asks where to write the duplicates report of every set the model holds
    // (filters aside), then writes it off the main thread; a toast or, from a
    // million rows on, an alert tells the outcome.
    void exportDuplicatesReport();
    using ReportHashMap = std::unordered_map<std::string, std::string>;
    // The duplicates report of `sets` to `destination`, created or truncated
    // in place; returns the number of file rows. Any thread; throws
    // std::system_error ("<destination>: <reason>"), leaving what was written.
    static std::int64_t writeDuplicatesReport(const std::vector<DuplicateGroup>& sets, const ReportHashMap& matchKeys,
                                              const ReportHashMap& verificationHashes,
                                              const std::vector<std::string>& notes,
                                              const std::filesystem::path& destination);
    // "no minimum file size", or "minimum file size 100 KB" in binary units.
    static std::string minimumSizeDescription(std::uint64_t bytes);
    // Asks where to export the last cleanup report, in the preferred format,
    // and writes it off the main thread; nothing without a finished run.
    void exportCleanupReport();
    // Creates the automatic reports' folder and shows it.
    void openCleanupReportsFolder();

    // --- Refresh after database changes ---
    std::int64_t suppressDatabaseNotificationCount = 0;
    bool refreshDeferred = false;
    bool isRefreshingDuplicates = false;
    bool needsAnotherRefresh = false;
    std::int64_t refreshGeneration = 0;

    // --- Verification, messages and quitting ---
    platform::Published<bool> isVerifyingInBackground{false};
    platform::Published<std::string> backgroundVerificationProgress{std::string()};
    platform::Published<bool> showVerificationAlert{false};
    platform::Published<std::string> verificationAlertTitle{std::string()};
    platform::Published<std::string> verificationAlertMessage{std::string()};
    platform::Published<std::optional<std::string>> lastErrorMessage;
    platform::Published<std::optional<std::string>> toastMessage;
    platform::Published<bool> isQuitting{false};
    // Adds `message` to the error shown, after a blank line. Main thread.
    void appendErrorMessage(const std::string& message);

    // --- Computed ---
    bool isBusy() const { return isScanning.value() || isCleaningUp.value() || isVerifyingInBackground.value(); }
    bool isActionRunning() const
    {
        return isCleaningUp.value() || isPromoting.value() || isPreparingFolderAction.value();
    }
    std::int64_t setsHiddenByFilters() const;

    // --- Sorting and filtering ---
    // Starts a filter pass over the current sets and cancels the running one.
    void applyFilter();
    // True while a pass for the search text waits out its debounce.
    bool isSearchFilterScheduled() const { return searchDebounceToken_.has_value(); }
    // The body of a pass; any thread. None when cancelled.
    static std::optional<FilterResult> filterGroups(FilterRequest request, const platform::CancellationFlag& flag);
    void publishFilterResults(std::int64_t generation, FilterResult result, const FolderTreeKey& treeKey);
    void setFilter(std::vector<std::shared_ptr<const DuplicateGroup>> groups, std::optional<ListFilter> filter);

    // --- Start-up and observers ---
    // Raises the count of coming "DatabaseUpdated" notices to ignore; each
    // raise holds for a second, so a later unrelated change still refreshes.
    void suppressNextDatabaseNotification();
    void databaseDidChange();
    // The database set a damaged file aside for a fresh one (found by a read,
    // a write or the check after the launch): the user is told, and what the
    // model holds from the old file is read again from the fresh one.
    void databaseFileSetAside();
    void verifyInBackgroundChanged(bool on);
    // What the start-up and the settings' reactions run: the stored source
    // folders restored (false, so nothing is purged at launch, when a stored
    // folder could not be identified or the stored list could not be read).
    bool restoreSourceFolders();
    // Reconnects the folders that are not connected (on volume mounts).
    void reconnectSourceFolders();
    // Turns watching on (stored in the settings) and starts every folder's watcher.
    void startWatchingAll();
    // Re-hashes by `method`, in the background and in batches, the copies of
    // the sets of `groups` that the database holds as not yet verified, and
    // logs the sets whose copies differ; a running pass is cancelled first.
    void startBackgroundVerification(const std::vector<DuplicateGroup>& groups, AppSettings::HashVerification method);
    void cancelBackgroundVerification();
    // How often the setting's reaction chose to start verification; tests
    // read it.
    std::int64_t backgroundVerificationStarts = 0;

    // --- Verification, promotion, group edits and renaming ---
    // Re-hashes every copy of `group` off the main thread and shows the
    // outcome in the verification alert; changes nothing.
    void verifyGroup(const DuplicateGroup& group, AppSettings::HashVerification method);
    // Makes `path` the primary of its set: the database first, on a worker,
    // then the published set. A later promotion or rename of the same path
    // waits for this one.
    void makePrimary(const std::string& assetID, const std::string& path);
    // Applies edits to the published sets in one pass and swallows the
    // database notice the same change causes.
    void applyGroupMutations(const std::vector<GroupMutation>& mutations);
    // Renames a copy in its folder, then carries the new path into the
    // database, the scan cache and the published sets.
    void renameFile(const std::string& path, const std::string& newName);
    // The id of the current background verification run; a run's end changes
    // the flags only while it is current.
    std::int64_t backgroundVerificationRun = 0;
    TaskHandle backgroundVerificationTask;

    // --- Database reset ---
    // Clears the results at once; the reset itself waits for running scan
    // jobs and for a cleanup, promotion or folder action to end.
    // With `keepRecords` the file and its records stay: the caller removes
    // them in its own transaction, which replaces them whole or not at all
    // (another request meanwhile still gets a fresh file).
    void requestDatabaseReset(std::function<void()> completion, bool keepRecords = false);
    void performDatabaseReset();
    // Called by the end of a scan job or of a cleanup, promotion or folder
    // action: performs a parked reset once nothing blocks it any more.
    void workBlockingResetEnded();
    void clearResults();
    void stopWatchingAll();

    // --- Source folders ---
    struct FSEventScanTarget {
        std::string path;
        std::string sourceID;
        std::string sourcePath;
        bool privileged = false;
        std::vector<std::string> excludeSubdirectories;
        std::optional<RemoteScanSource> remote;
    };
    void addSourceFolder(const std::string& path);
    // Takes its own copy: callers often pass an element of the list it replaces.
    void removeSourceFolder(SourceFolder folder);
    void removeAllSourceFolders();
    void rebuildFolderExclusions();
    static std::optional<SourceFolder> sourceFolderContaining(const std::string& path,
                                                              const std::vector<SourceFolder>& folders);
    std::optional<std::string> usesNASHelper(const std::string& folderID) const;
    void startWatching(const SourceFolder& folder);
    void stopWatching(const std::string& folderID);
    void stopAllWatchers();

    // --- Watching and targeted rescans ---
    // Source-folder id -> its running watcher.
    std::map<std::string, std::shared_ptr<FileSystemWatcher>> fsWatchers;
    std::shared_ptr<FileEventHandler> fsEventHandler;
    bool fsEventDrainScheduled = false;
    // The watchers' intervals; tests shorten them.
    FileSystemWatcherTiming fsWatcherTiming;
    // The clock a targeted rescan's progress delay is measured on, in
    // seconds; tests move it on.
    std::function<double()> targetedScanClock;
    // A changed directory and the innermost source folder that holds it.
    using FSEventChange = std::pair<std::string, SourceFolder>;
    void handleFSEventDirectories(const std::filesystem::path& directory) override;
    void enqueueFSEventDirectories(const std::string& directory);
    void rescanChangedDirectories(const std::vector<FSEventChange>& changes);
    void targetedScanProgress(std::int64_t generation, double startTime, const ScanProgressInfo& info);
    void finishTargetedScan(std::int64_t generation, const SourceManager::ScanResults& results);
    // The worker's roots: each target corrected to the folder that holds the
    // change and kept inside its source folder, then coalesced. Stats the
    // paths; any thread.
    static std::vector<ScanRoot> targetedScanRoots(std::vector<FSEventScanTarget> targets);
    // What the last targeted rescan that ended reported; tests and the
    // benchmark read it.
    std::optional<SourceManager::ScanResults> lastTargetedScanResults;

    // --- Persistence ---
    void saveSourceFolders();
    // With a completion taking the folders reconnected.
    void reconnectSourceFolders(std::function<void(std::vector<SourceFolder>)> completion);

    // --- Clone capability ---
    // Recomputes the record off the main thread; a newer check supersedes an older one.
    void checkCloneCapability();
    std::vector<SourceFolder> cloneIncompatibleFolders() const;
    std::optional<std::string> cloneModeWarning() const;

    // --- Scans ---
    std::vector<ScanRoot> scanRoots();
    std::optional<ScanRoot> scanRoot(const SourceFolder& folder);
    std::vector<std::string> effectiveExclusions() const;
    static std::vector<FSEventScanTarget> coalesceFSEventTargets(std::vector<FSEventScanTarget> targets);
    void requestScan();
    void startNASAwareScan();
    void startManualScan(std::int64_t generation);
    void startScan(std::vector<ScanRoot> roots, const std::string& label, bool reportsProgress, bool notify);
    void handleScanProgress(const ScanProgressInfo& info);
    // Called with the duplicates the list shows once a scan's results are on
    // screen (or with the scan's own count when they never get there).
    using ScanCompletedLog = std::function<void(std::int64_t duplicatesShown)>;
    void finishScanJob(std::int64_t generation, const SourceManager::ScanResults& results, bool notify,
                       ScanCompletedLog logCompleted);
    void reportScanRootProblems(const SourceManager::ScanResults& results);
    // For tests and benchmarks: waits until every scan job thread has returned.
    static void waitUntilScanJobsEnded();

    // --- Publishing ---
    void publishScanResults(bool notify, ScanCompletedLog whenShown = {});

    // --- Quit preparation and toasts ---
    enum class QuitInterruption { scan, cleanup };
    std::optional<QuitInterruption> quitInterruption() const;
    void prepareForQuit();
    void requestStop();
    // Shows `message` at the foot of the window for 2.5 s.
    void showToast(const std::string& message);

    // --- Scan-complete notice ---
    platform::DesktopNotifier desktopNotifier;
    // Sound, launcher badge and, while the application is in the background,
    // the "Scan Complete" notice; a scan the user started and did not stop
    // ends with it.
    void postScanCompleteNotice(std::int64_t duplicateFiles, std::uint64_t wastedBytes);

    // --- Launch load ---
    // Tidies the database, fills the scan cache and publishes the recorded
    // sets; `completion` runs at the end unless a reset discarded them.
    void loadAtLaunch(bool allSourcesIdentified, std::function<void()> completion);
    void finishLaunchLoad();
    static void runStartupIntegrity(ProcessedFilesDatabase& database, const std::vector<std::string>& roots,
                                    bool allSourcesIdentified);
    // Rescans the folders whose events were queued meanwhile (watching).
    void drainFSEventQueue();

    // --- Refresh from the database ---
    // Rebuilds the sets from the database off the main thread; requests
    // during a run give one further run.
    void refreshDuplicates();
    // The preferences in force: the fixed ones, else the stored ones.
    AppSettings::Preferences preferences() const;

    // --- Duplicate folders ---
    // Recomputes the folder groups off the main thread when the sets changed.
    void refreshDuplicateFolders();
    void updateVisibleFolderGroups();
    void selectFolder(const std::optional<std::string>& folder);
    void revealFolder(const std::string& folder);

    // --- Herdline import ---
    // Set from the moment an import reads its file until it has ended.
    platform::Published<bool> isImportingHerdline{false};
    // The enable rule of the import command: no import, cleanup, promotion or
    // folder action running (a scan is stopped by the import's reset).
    bool canImportHerdline() const { return !isImportingHerdline.value() && !isActionRunning(); }
    // Asks for an export file and imports it.
    void chooseHerdlineExport();
    // Checks and decodes the file off the main thread, then runs the import.
    void importHerdlineExport(const std::string& file);
    void runHerdlineImport(std::shared_ptr<HerdlineImportWork> work);
    // The chosen folder's path, or none when the user cancels.
    void locateLocalFolder(const std::shared_ptr<HerdlineImportWork>& work, const std::string& rootPath,
                           std::function<void(std::optional<std::string>)> done);
    void resolveAndImport(std::shared_ptr<HerdlineImportWork> work);
    void setImportSourceFolder(const std::string& path);
    // One batch of the resolved sets, without hashes; true when it committed.
    // Once `shouldStop` says so, no further set is written. Off the main thread.
    static bool importIntoDatabase(ProcessedFilesDatabase& database,
                                   const std::vector<HerdlineImport::ResolvedGroup>& groups, platform::Date start,
                                   const std::function<bool()>& shouldStop = {},
                                   const std::function<void(std::string_view)>& stepObserver = {});
    // The Stop command's part in an import: it stops the running one, which
    // then ends with nothing changed. False when no import runs.
    bool stopHerdlineImport();
    // Told of each step an import's database write has passed: "reset" (the
    // earlier records are gone from its transaction) and "writing" (the first
    // sets are written, more follow), on the database queue, and "committed",
    // before the main thread hears of it. For the drivers' crash tests.
    std::function<void(std::string_view step)> herdlineImportStepObserver;

private:
    // Sets read from the database with their totals, for the launch load and the refresh.
    struct LoadedResults {
        std::vector<DuplicateGroup> groups;
        // A copy of `groups` for the filter passes, made where the results
        // are loaded so the main thread never copies every set.
        SharedGroups filterSnapshot;
        ProcessedFilesDatabase::Statistics statistics;
        std::uint64_t wastedBytes = 0;
        std::vector<std::pair<std::string, std::int64_t>> extensionCounts;
        std::optional<platform::Date> lastScanDate;
    };
    // `snapshot`, when given, is already the filter passes' copy of `groups`.
    static LoadedResults summarize(std::vector<DuplicateGroup> groups, ProcessedFilesDatabase::Statistics statistics,
                                   SharedGroups snapshot = nullptr);
    void publishResults(LoadedResults& results);
    void publishLaunchLoad(std::int64_t resetCountAtStart, LoadedResults outcome, std::function<void()> completion);
    // `serial` orders the refresh among publications: results read from the
    // database earlier than ones already shown are not shown.
    void finishRefresh(std::int64_t generation, std::int64_t serial, LoadedResults result);
    static Extensions restrictedToPresent(const Extensions& selected,
                                          const std::vector<std::pair<std::string, std::int64_t>>& counts);

    // Promotion, renaming and verification: the worker steps and their
    // outcome on the main thread.
    struct RenameJob {
        std::string oldPath;
        std::string newName;
        std::string newPath;
        bool privileged = false;
        std::optional<std::string> failure;  // the file operation's error
        std::optional<std::string> assetID;  // none: the old path was not recorded
        bool primaryKept = true;
    };
    static void runRename(RenameJob& job, ProcessedFilesDatabase& database, ScanCache& cache);
    void finishRename(const RenameJob& job);
    void finishPromotion(const std::string& assetID, const std::string& path, bool updated);
    struct VerificationRun;
    static void runBackgroundVerification(std::weak_ptr<GeminorModel> weakModel, VerificationRun run,
                                          const platform::CancellationFlag& flag);
    void beginBackgroundVerification(std::int64_t runID, std::size_t givenCount, std::vector<DuplicateGroup> sets,
                                     AppSettings::HashVerification method);
    void endBackgroundVerification(std::int64_t runID);

    GeminorModel(ProcessedFilesDatabase& database, std::shared_ptr<ScanCache> cache,
                 std::optional<AppSettings::Preferences> fixed);
    static void assertMainThread();
    void setUp();
    void tearDownObservers();
    void busyFlagsChanged();
    void scheduleSearchFilter();

    struct ScanJob {
        std::int64_t generation = 0;
        std::string label;
        SourceManager::ScanRequest request;
        ProcessedFilesDatabase* database = nullptr;
        std::shared_ptr<ScanCache> cache;
        bool notify = false;
    };
    static void runScanJob(std::weak_ptr<GeminorModel> weakModel, ScanJob job);
    // What every scan of the model works with: `database`, `cache` and the
    // NAS agents, which list and hash the roots on shares whose agent is
    // connected. Full scans and targeted rescans alike.
    static SourceManager::ScanServices scanServices(ProcessedFilesDatabase& database, ScanCache& cache);
    // Runs `body` on a thread of its own that waitUntilScanJobsEnded waits for.
    static void startScanThread(std::function<void()> body);
    // A request with the current settings, patterns, exclusions, NAS shares
    // and agents, which stops on a stop request, a generation newer than
    // `generation` or the model's end.
    SourceManager::ScanRequest newScanRequest(std::int64_t generation);
    // The common end of a scan job: runs the purges waiting for the jobs to
    // end, then a waiting reset; true when a reset waits (the job's results
    // are void).
    bool scanJobEnded();
    struct TargetedScan;
    static void runTargetedScan(std::weak_ptr<GeminorModel> weakModel, TargetedScan scan);
    // Folder id -> the serial of the watcher start whose child folders are
    // being listed; a stop forgets it, so the start is dropped.
    std::map<std::string, std::int64_t> pendingWatchStarts_;
    std::int64_t watchStartSerial_ = 0;
    struct PublishedScan {
        LoadedResults results;
        double startTime = 0;
        std::int64_t serial = 0;
        std::int64_t resetCountAtRequest = 0;
        bool notify = false;
        ScanCompletedLog whenShown;
    };
    static void loadScanResults(std::weak_ptr<GeminorModel> weakModel, ProcessedFilesDatabase* database,
                                std::uint64_t minimumSize, std::vector<std::string> roots, PublishedScan request);
    void applyScanResults(PublishedScan publication);
    void whenScanJobsEnd(std::function<void()> work);
    struct ScanJobLink;
    std::shared_ptr<ScanJobLink> scanJobLink();
    void detachScanJobs();
    std::shared_ptr<ScanJobLink> scanJobLink_;

    void finishHerdlineImport(const std::shared_ptr<HerdlineImportWork>& work, bool committed);
    void endHerdlineImport();
    void showHerdlineImportProgress(const std::string& text);
    void restoreBeforeHerdlineImport(const HerdlineImportWork& work);
    void storePendingHerdlineImport(const HerdlineImportWork& work);
    // At start: an import that was writing when the program ended either
    // committed its sets (its folder list is stored then) or left the earlier
    // records, folders and static flag as they were (the user is told).
    void settleInterruptedHerdlineImport();
    // The import running, which the Stop command can reach.
    std::shared_ptr<HerdlineImportWork> runningHerdlineImport_;

    std::int64_t publicationSerial_ = 0;
    std::int64_t lastAppliedPublication_ = 0;
    std::int64_t cloneCheckGeneration_ = 0;
    platform::Published<std::vector<SourceFolder>> sourceFolders_;
    std::vector<std::uint64_t> observerTokens_;
    // The database's count of damaged files set aside, as last seen.
    std::uint64_t filesSetAsideSeen_ = 0;
    std::unique_ptr<platform::Workspace::Observation> mountObservation_;
    std::optional<bool> lastCombinedBusy_;
    std::optional<std::uint64_t> searchDebounceToken_;
    std::chrono::steady_clock::time_point suppressionDeadline_{};

    platform::Published<bool> isStaticImport_{false};
    platform::Published<std::vector<DuplicateGroup>> duplicateGroups_;
    // What the filter passes read: equal to duplicateGroups_, or none until
    // the next pass copies it.
    SharedGroups groupsSnapshot_;
    // The filter passes' search index, list order and folder index, and the
    // snapshot they are for.
    std::shared_ptr<LazySearchIndex> searchIndex_;
    std::shared_ptr<LazyListOrder> listOrder_;
    std::shared_ptr<LazyFolderIndex> folderIndex_;
    std::weak_ptr<const SharedGroups::element_type> searchIndexGroups_;
    static SharedGroups shareGroups(const std::vector<DuplicateGroup>& groups);
    // Replaces the sets at the given positions (none: the set goes), in the
    // published list and in the filter passes' snapshot, copying no other set.
    void replaceGroups(std::map<std::size_t, std::optional<DuplicateGroup>> edits);
    platform::Published<Extensions> selectedFileExtensions_;
    platform::Published<bool> showFolderSidebar_{true};
    platform::Published<bool> showsDuplicateFolders_{false};
    platform::Published<bool> showsSmallFolderGroups_{false};
};

}  // namespace geminor
