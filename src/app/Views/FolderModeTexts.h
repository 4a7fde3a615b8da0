#pragma once
// What Folders mode says: the filter bar's summary and small-groups label,
// the overlay over the outline, and the words of the folder cleanup's
// confirmation. Qt-free, so tables test every rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AppSettings.h"
#include "model/CleanupPlans.h"
#include "model/GeminorModel.h"

namespace geminor::app {

// Groups reclaiming less are hidden unless the user shows small groups; the
// model applies it, the texts name it.
inline constexpr std::uint64_t kSmallFolderGroupThreshold = 1'000'000'000;

// The model's state the Folders-mode texts read, taken at each evaluation.
struct FolderModeInput {
    bool isFindingDuplicateFolders = false;
    bool isPreparingFolderAction = false;
    bool isCleaningUp = false;
    bool isPromoting = false;
    const std::vector<DuplicateFolderGroup>* visibleGroups = nullptr;  // none reads as empty
    std::string searchText;
    GeminorModel::HiddenFolderGroups hiddenSmallGroups;

    static FolderModeInput of(const GeminorModel& model, std::string searchText);
};

// "3 group(s) of identical folders · 1.2 GB reclaimable", nested groups counted.
std::string folderSummaryText(const FolderModeInput& input);
// "Show groups under 1 GB", with "(count, bytes)" when some are hidden.
std::string smallGroupsToggleLabel(const GeminorModel::HiddenFolderGroups& hidden);

// What covers the outline: the window's list overlay while a cleanup or a
// promotion runs, a progress card, the empty state, or nothing.
struct FolderOverlay {
    enum class Kind { none, listStatus, progressCard, emptyState };
    Kind kind = Kind::none;
    std::string text;  // the card's text, or the empty state's description
    friend bool operator==(const FolderOverlay&, const FolderOverlay&) = default;
};
FolderOverlay folderListOverlay(const FolderModeInput& input);

// "/" for "/"; the text after the last "/"; the whole path without one.
std::string folderDisplayName(std::string_view path);

// The folders cleaned when `kept` stays: the group's folders in order,
// without every entry equal to it.
std::vector<std::string> otherFolderCopies(const std::vector<std::string>& folders, const std::string& kept);

// The confirmation of keeping one folder of a group and cleaning the rest.
// `removeUnmatchedChoice` (trash mode with unscanned files that have no copy
// in the kept folder) offers keeping those files as a second action.
struct FolderCleanConfirmation {
    std::string title;
    std::string message;
    std::string actionLabel;
    std::optional<std::string> secondaryLabel;
    bool removeUnmatchedChoice = false;
};
// `summaryText` is the model's confirmation text of the plan's summary under
// the same preferences, the message's first sentence.
FolderCleanConfirmation folderCleanConfirmation(const FolderCleanPlan& plan, AppSettings::CleanupMode mode,
                                                const std::string& summaryText);

// The "Nothing to Clean" message: the model's refusal text, else its default.
std::string nothingToCleanMessage(const std::optional<std::string>& refusal);

}  // namespace geminor::app
