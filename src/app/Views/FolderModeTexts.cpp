/*
 * Turns the model's folder state and a cleanup plan into the English texts and the overlay choice
 * of Folders mode. FolderModeInput::of takes a light snapshot, from which the summary and the
 * overlay each pick their answer by a fixed order of precedence. The cleanup confirmation is
 * assembled separately, from a plan and the cleanup mode. None of the functions changes the model
 * or keeps state between calls.
 */
#include "app/Views/FolderModeTexts.h"

#include <algorithm>

#include "platform/ByteCountFormatter.h"
#include "platform/NumberFormatting.h"

namespace geminor::app {

namespace {

// A null pointer reads as no groups. The empty vector is static so that the returned reference
// stays valid after the call.
const std::vector<DuplicateFolderGroup>& groupsOf(const FolderModeInput& input)
{
    static const std::vector<DuplicateFolderGroup> none;
    return input.visibleGroups != nullptr ? *input.visibleGroups : none;
}

// The count and reclaimable sum of the groups flattened with their nested
// ones, without copying them: the summary is redrawn many times a second
// while a scan runs.
void tally(const std::vector<DuplicateFolderGroup>& groups, std::int64_t& count, std::uint64_t& bytes)
{
    // Adds to the caller's totals, so they must start at zero. A group with two children, one of
    // which has a child itself, adds 4 to the count, and each of the four adds its own reclaimable
    // bytes.
    for (const auto& group : groups) {
        ++count;
        bytes += group.reclaimable;
        tally(group.children, count, bytes);
    }
}

std::string thresholdText()
{
    return platform::ByteCountFormatter::string(kSmallFolderGroupThreshold);
}

}  // namespace

FolderModeInput FolderModeInput::of(const GeminorModel& model, std::string searchText)
{
    FolderModeInput input;
    input.isFindingDuplicateFolders = model.isFindingDuplicateFolders.value();
    input.isPreparingFolderAction = model.isPreparingFolderAction.value();
    input.isCleaningUp = model.isCleaningUp.value();
    input.isPromoting = model.isPromoting.value();
    // Points into the model instead of copying the groups: the input must not be used once the
    // model is gone or has replaced them.
    input.visibleGroups = &model.visibleFolderGroups.value();
    input.searchText = std::move(searchText);
    input.hiddenSmallGroups = model.hiddenSmallFolderGroups.value();
    return input;
}

std::string folderSummaryText(const FolderModeInput& input)
{
    if (input.isFindingDuplicateFolders)
        return "Finding identical folders\u2026";
    std::int64_t count = 0;
    std::uint64_t reclaimable = 0;
    tally(groupsOf(input), count, reclaimable);
    // Listed groups win over the reasons for an empty list. Among those, the search comes before
    // the size limit, so with a search text and hidden small groups the answer is still that
    // nothing matches.
    if (count > 0) {
        return platform::groupedInteger(count) +
               " group(s) of identical folders \u00b7 " + platform::ByteCountFormatter::string(reclaimable) +
               " reclaimable";
    }
    if (!input.searchText.empty())
        return "No identical folders match the search";
    if (input.hiddenSmallGroups.count < 1)
        return "No identical folders";
    return "No groups of " + thresholdText() + " or more";
}

std::string smallGroupsToggleLabel(const GeminorModel::HiddenFolderGroups& hidden)
{
    auto label = "Show groups under " + thresholdText();
    if (hidden.count < 1)
        return label;
    return label + " (" + platform::groupedInteger(hidden.count) + ", " +
           platform::ByteCountFormatter::string(hidden.bytes) + ")";
}

// The first matching state wins: a running cleanup or promotion, then preparing an action, then
// the search for folders. While one of them runs its overlay is chosen even if groups are listed.
// An idle list with groups gets the default, Kind::none; an idle empty one gets the reason, in the
// same order as the summary.
FolderOverlay folderListOverlay(const FolderModeInput& input)
{
    using Kind = FolderOverlay::Kind;
    if (input.isCleaningUp || input.isPromoting)
        return {Kind::listStatus, {}};
    if (input.isPreparingFolderAction)
        return {Kind::progressCard, "Checking the folders\u2026"};
    if (input.isFindingDuplicateFolders)
        return {Kind::progressCard, "Finding identical folders\u2026"};
    if (!groupsOf(input).empty())
        return {};
    if (!input.searchText.empty())
        return {Kind::emptyState, "No identical folders match the search."};
    if (input.hiddenSmallGroups.count > 0)
        return {Kind::emptyState,
                platform::groupedInteger(input.hiddenSmallGroups.count) + " small group(s) are hidden."};
    return {Kind::emptyState, "No folders have the same files, names and layout as another."};
}

std::string folderDisplayName(std::string_view path)
{
    // The rule below would give an empty name for the root. For "/data/photos" it gives "photos".
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> otherFolderCopies(const std::vector<std::string>& folders, const std::string& kept)
{
    std::vector<std::string> others;
    for (const auto& folder : folders) {
        if (folder != kept)
            others.push_back(folder);
    }
    return others;
}

FolderCleanConfirmation folderCleanConfirmation(const FolderCleanPlan& plan, AppSettings::CleanupMode mode,
                                                const std::string& summaryText)
{
    const bool trash = mode == AppSettings::CleanupMode::trash;
    const auto& summary = plan.summary;
    FolderCleanConfirmation sheet;
    // Only trash mode removes folders, so only there can unscanned files go with them. This flag
    // alone decides the extra sentence, the action's label and whether there is a second button.
    sheet.removeUnmatchedChoice = trash && !plan.unscannedUnmatched.empty();
    sheet.title = "Keep \u201c" + folderDisplayName(plan.kept) + "\u201d and Clean the Other Copies?";

    std::vector<std::string> sentences;
    sentences.push_back(summaryText);
    sentences.push_back("Keeps \u201c" + plan.kept + "\u201d and cleans its " + std::to_string(plan.folders.size()) +
                        " other cop(ies).");
    sentences.push_back(trash ? "Each emptied folder is then removed the same way; a folder that still holds files is "
                                "left in place."
                              : "The folders stay; files Geminor never scanned aren't touched.");
    if (!plan.primaryPlan.changes.empty())
        sentences.push_back(std::to_string(plan.primaryPlan.changes.size()) +
                            " file(s) in the kept folder first become their set's primary.");
    if (summary.clonesKept > 0)
        sentences.push_back(std::to_string(summary.clonesKept) +
                            " file(s) in the other copies are clones of the kept files: they take no extra space "
                            "and aren't cleaned.");
    if (summary.protectedKept > 0)
        sentences.push_back(std::to_string(summary.protectedKept) +
                            " file(s) are inside a Photos or Music library, which cleanup never changes.");
    // Clones and protected files are not cleaned, so their folder is not emptied and cannot be
    // removed. In the other mode the folders stay anyway and the sentence would say nothing new.
    if (trash && summary.clonesKept + summary.protectedKept > 0)
        sentences.push_back("A folder holding any of them is left in place.");
    if (sheet.removeUnmatchedChoice) {
        const auto& unmatched = plan.unscannedUnmatched;
        std::string names;
        for (std::size_t i = 0; i < std::min<std::size_t>(5, unmatched.size()); ++i) {
            if (i > 0)
                names += ", ";
            names += folderDisplayName(unmatched[i]);
        }
        auto sentence = std::to_string(unmatched.size()) +
                        " file(s) Geminor never scanned have no identical copy in the kept folder and would be "
                        "removed with their folder: " +
                        names;
        // At most five names are listed: 7 files end in "and 2 more", 5 files get no tail. The
        // check also keeps the unsigned subtraction from wrapping.
        if (unmatched.size() > 5)
            sentence += " and " + std::to_string(unmatched.size() - 5) + " more";
        sentences.push_back(sentence + ". Keep Unscanned Files leaves those folders in place with them.");
    }
    for (const auto& sentence : sentences) {
        // An empty sentence, such as an empty summaryText, must not leave a doubled space in the
        // message.
        if (sentence.empty())
            continue;
        if (!sheet.message.empty())
            sheet.message += ' ';
        sheet.message += sentence;
    }

    // The label names the consequence when unscanned files would be removed too; the second button
    // is then the way to clean without losing them.
    sheet.actionLabel = sheet.removeUnmatchedChoice ? "Remove Folders Anyway" : "OK";
    if (sheet.removeUnmatchedChoice)
        sheet.secondaryLabel = "Keep Unscanned Files";
    return sheet;
}

std::string nothingToCleanMessage(const std::optional<std::string>& refusal)
{
    // An empty refusal counts as none, so the message is not blank.
    return refusal && !refusal->empty() ? *refusal : "Nothing to clean up.";
}

}  // namespace geminor::app
