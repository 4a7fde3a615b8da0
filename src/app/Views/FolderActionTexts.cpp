/*
 * Picks and joins the sentences of three confirmations from the counts in a plan or summary. Each
 * title and its message test the same list, filesToProcess for the two cleanups and changes for
 * marking primaries, so a title that asks a question comes with a message that describes work to
 * be done. The messages collect their sentences in reading order and leave the spacing to joined.
 * Nothing here changes a plan or keeps state.
 */
#include "app/Views/FolderActionTexts.h"

#include <vector>

#include "model/FolderTree.h"

namespace geminor::app {

namespace {

std::string quotedName(const std::string& folder) { return "“" + std::string(folderName(folder)) + "”"; }

// Puts one space between sentences and skips empty ones, so a caller may push an optional text
// unchecked: "A.", "" and "B." give "A. B.", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& sentences)
{
    std::string text;
    for (const auto& sentence : sentences) {
        if (sentence.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += sentence;
    }
    return text;
}

// Shared by the originals and primary messages, which both call it only for a count above zero.
std::string severalCopiesSentence(std::int64_t count)
{
    return std::to_string(count) +
           " set(s) have more than one copy in this folder and are skipped: choose their primary in the list.";
}

}  // namespace

std::string folderCleanTitle(const std::string& folder, const CleanupSummary& summary)
{
    if (!summary.filesToProcess.empty())
        return "Clean Duplicates in " + quotedName(folder) + "?";
    return "Nothing to Clean in " + quotedName(folder);
}

std::string folderCleanMessage(const CleanupSummary& summary, const CleanupWording& wording)
{
    // With files to process, the reasons below are not mentioned, even if some files here are
    // primaries or on another volume.
    if (!summary.filesToProcess.empty())
        return wording.confirmation +
               " Only copies in this folder and its subfolders are cleaned; copies elsewhere are not touched.";
    std::vector<std::string> sentences;
    // The two reasons are independent and can both appear. With 3 primaries and 2 files on other
    // volumes the message has both sentences, primaries first.
    if (summary.primariesInFolder > 0)
        sentences.push_back("The " + std::to_string(summary.primariesInFolder) +
                            " file(s) here that have duplicates are primary copies, which cleanup always keeps. "
                            "To remove them, mark the copies in another folder as primary first.");
    if (summary.crossVolumeCount > 0)
        sentences.push_back(std::to_string(summary.crossVolumeCount) +
                            " file(s) are on a different volume than their primary, which symlinks and clones "
                            "can't span. Use Move to Trash to remove those.");
    // The general reason stands in only when neither count explains the empty list.
    if (sentences.empty())
        sentences.emplace_back(
            "None of the duplicates here can be cleaned: they are locked, inside a protected library, or clones.");
    return joined(sentences);
}

std::string originalsTitle(const OriginalsCleanupPlan& plan)
{
    // The folder comes from the nested primary plan, while the choice of title depends on the
    // cleanup summary.
    const std::string name = quotedName(plan.primaryPlan.folder);
    if (!plan.summary.filesToProcess.empty())
        return "Clean Duplicates of Originals in " + name + "?";
    return "Nothing to Clean for " + name;
}

std::string originalsMessage(const OriginalsCleanupPlan& plan, const CleanupWording& wording)
{
    const auto& primary = plan.primaryPlan;
    std::vector<std::string> sentences;
    if (!plan.summary.filesToProcess.empty()) {
        sentences.push_back(wording.confirmation);
        sentences.emplace_back("The copies in this folder and its subfolders are the originals and are not "
                               "touched; only copies elsewhere are cleaned.");
        // Says that the cleanup also changes primaries, and is left out when every original
        // already is one.
        if (!primary.changes.empty())
            sentences.push_back(std::to_string(primary.changes.size()) +
                                " of the originals first become their set's primary, and stay primary.");
    } else if (primary.alreadyPrimary == 0 && primary.changes.empty()) {
        // Reached when no set has its primary here or would get one, so there are no originals to
        // clean for.
        sentences.emplace_back("No duplicate set has exactly one copy in this folder.");
    } else {
        // There are originals but nothing to clean, so the model's reason is quoted. If it gave
        // none, the empty string is dropped by joined.
        sentences.push_back(wording.refusal.value_or(std::string()));
    }
    // Added in all three cases above, since skipped sets matter whether or not anything is
    // cleaned.
    if (primary.severalCopies > 0)
        sentences.push_back(severalCopiesSentence(primary.severalCopies));
    return joined(sentences);
}

std::string primaryTitle(const PrimaryPlan& plan)
{
    if (!plan.changes.empty())
        return "Mark Files in " + quotedName(plan.folder) + " as Primary?";
    return "No Changes Needed";
}

std::string primaryMessage(const PrimaryPlan& plan)
{
    std::vector<std::string> sentences;
    // With 4 changes, 2 sets already primary and 1 with several copies, the order is: the 4 sets,
    // the 2 unchanged ones, what becomes of the old primaries, the skipped set, and last that no
    // files are moved.
    if (!plan.changes.empty()) {
        sentences.push_back("For " + std::to_string(plan.changes.size()) +
                            " duplicate set(s), the copy in this folder becomes the primary — the copy cleanup "
                            "keeps.");
        if (plan.alreadyPrimary > 0)
            sentences.push_back(std::to_string(plan.alreadyPrimary) +
                                " set(s) already have their primary here and are unchanged.");
        sentences.emplace_back("Their current primary copies, including any outside this folder, become "
                               "duplicates that a cleanup can remove.");
    } else if (plan.alreadyPrimary > 0) {
        // Only reached without changes, which is why it can say "All". When all three counts are
        // zero, no sentence is added and the message is empty.
        sentences.push_back("All " + std::to_string(plan.alreadyPrimary) +
                            " duplicate set(s) with one copy here already have their primary in this folder.");
    }
    if (plan.severalCopies > 0)
        sentences.push_back(severalCopiesSentence(plan.severalCopies));
    // Tested again here, not added in the first branch, so that the reassurance comes after the
    // skipped sets.
    if (!plan.changes.empty())
        sentences.emplace_back("No files are moved or deleted now.");
    return joined(sentences);
}

}  // namespace geminor::app
