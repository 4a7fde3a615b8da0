#pragma once
// What a cleanup started from a folder, the whole list or a group of
// identical folders would do, worked out before anything changes: plain
// values, made off the main thread from a snapshot of the model.

#include "cleanup/CleanupServices.h"
#include "cleanup/CleanupSummary.h"
#include "foundation/AppSettings.h"
#include "model/DuplicateGroup.h"
#include "model/FolderMatcher.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace geminor {

// The model's sets as one immutable snapshot: shared, never copied, safe to
// read on any thread.
using GroupSnapshot = std::shared_ptr<const std::vector<std::shared_ptr<const DuplicateGroup>>>;

// The model's state a folder plan is computed from, taken on the main thread.
struct FolderActionInput {
    GroupSnapshot groups;                   // every set, not the filtered list
    std::optional<std::string> folder;      // none: the whole duplicate list
    std::optional<FolderMatcher> matcher;   // none exactly when `folder` is none
    std::vector<std::string> sourcePaths;   // every source folder, in the model's order
    AppSettings::CleanupMode mode = AppSettings::CleanupMode::trash;
    // Where the tally reads whether the helper may examine a root: the
    // model's fixed preferences, else the stored ones.
    CleanupPreferences preferences;
};

// Decides for one copy whether a cleanup processes it or keeps it, and why.
// Invariant: `totalBytes` is the sum of the items' sizes and no path occurs
// twice among the items.
struct CleanupTally {
    AppSettings::CleanupMode mode = AppSettings::CleanupMode::trash;
    std::vector<std::string> roots;
    std::unordered_map<std::string, std::uint64_t> rootDevices;  // roots that could be examined
    std::vector<CleanupItem> filesToProcess;
    std::uint64_t totalBytes = 0;
    std::unordered_set<std::string> countedPaths;
    std::int64_t crossVolumeCount = 0;
    std::uint64_t crossVolumeBytes = 0;
    std::int64_t clonesKept = 0;
    std::int64_t protectedKept = 0;

    void add(const DuplicatePath& copy, const std::string& assetID, const std::string& primaryPath);
    // The device of the source root holding `path`, if that root could be examined.
    std::optional<std::uint64_t> deviceOf(std::string_view path) const;
};

// Which copy inside `folder` becomes the primary of which set.
struct PrimaryChange {
    std::string assetID;
    std::string path;
    friend bool operator==(const PrimaryChange&, const PrimaryChange&) = default;
};

struct PrimaryPlan {
    std::string folder;
    std::vector<PrimaryChange> changes;
    std::int64_t alreadyPrimary = 0;  // sets whose only copy in the folder is already primary
    std::int64_t severalCopies = 0;   // sets with two or more copies in the folder, left alone
    friend bool operator==(const PrimaryPlan&, const PrimaryPlan&) = default;
};

// Keeping a folder's files as the originals: their sets' primaries move into
// the folder, and every other copy is cleaned against the copy in the folder.
struct OriginalsCleanupPlan {
    PrimaryPlan primaryPlan;
    CleanupSummary summary;
    friend bool operator==(const OriginalsCleanupPlan&, const OriginalsCleanupPlan&) = default;
};

// One entry of a recursive folder listing.
struct ListedItem {
    enum class Kind : std::uint8_t { file, symlink, directory, other };
    Kind kind = Kind::other;
    std::uint64_t size = 0;    // file: its size
    std::string destination;   // symlink: the stored text, empty when unreadable
    friend bool operator==(const ListedItem&, const ListedItem&) = default;
};

// Relative path (never starting with "/") → item, in ascending byte order.
using FolderListing = std::map<std::string, ListedItem>;

// What lstat said of a listed item (and a link's text): an item whose stamp
// still equals this one has been neither changed nor replaced. The
// status-change time tells a file rewritten with its modification time put
// back.
struct ItemStamp {
    ListedItem::Kind kind = ListedItem::Kind::other;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::string destination;
    friend bool operator==(const ItemStamp&, const ItemStamp&) = default;
};

// Cleaning all but one folder of a group of identical folders.
struct FolderCleanPlan {
    std::string kept;
    std::vector<std::string> folders;         // the folders to clean, as given
    PrimaryPlan primaryPlan;                  // folder = kept; changes sorted by path
    CleanupSummary summary;                   // scanned copies, each against its counterpart
    std::vector<std::string> unscannedMatched;
    std::vector<std::string> unscannedUnmatched;
    // Each unscanned item's stamp at the check: it goes with its folder only
    // while it is still what the check compared.
    std::unordered_map<std::string, ItemStamp> unscannedStamps;
};

// The answer of a folder clean check: a plan, or why there is none.
struct FolderCleanCheck {
    std::optional<FolderCleanPlan> plan;  // set when the folders can be cleaned
    std::string refusal;                  // the message for the user otherwise
    bool isReady() const { return plan.has_value(); }
};

// --- Pure planning; any thread ---

// A tally with the devices of `roots` found (stat, then the helper for up to
// 10 s per root when `preferences` allow it and it is running). Blocks on the
// file system.
CleanupTally makeCleanupTally(const std::vector<std::string>& roots, AppSettings::CleanupMode mode,
                              const CleanupPreferences& preferences = {});
std::vector<std::shared_ptr<const DuplicateGroup>> groupsInScope(const FolderActionInput& input);
CleanupSummary makeCleanupSummary(const FolderActionInput& input);

struct FolderCopies {
    std::vector<std::pair<std::shared_ptr<const DuplicateGroup>, std::string>> copies;  // set, its only copy in the folder
    std::int64_t severalCopies = 0;
};
FolderCopies copiesInFolder(const std::string& folder, const std::vector<std::shared_ptr<const DuplicateGroup>>& groups);
PrimaryPlan makePrimaryPlan(const std::string& folder, const std::vector<std::shared_ptr<const DuplicateGroup>>& groups);
OriginalsCleanupPlan makeOriginalsCleanupPlan(const std::string& folder,
                                              const std::vector<std::shared_ptr<const DuplicateGroup>>& groups,
                                              const std::vector<std::string>& sourcePaths,
                                              AppSettings::CleanupMode mode,
                                              const CleanupPreferences& preferences = {});

// The words before a cleanup: what it will do, and why there is nothing to do.
std::string cleanupConfirmationText(const CleanupSummary& summary, const AppSettings::Preferences& preferences);
std::optional<std::string> cleanupRefusalText(const CleanupSummary& summary);

}  // namespace geminor
