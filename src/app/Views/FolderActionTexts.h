#pragma once
// The words of the sidebar's folder actions: the titles and messages of
// their confirmations, built from a plan's counts. Qt-free, so tables test
// every sentence. Counts are plain digits, never grouped.

#include <optional>
#include <string>

#include "model/CleanupPlans.h"

namespace geminor::app {

// What the two cleanup messages quote of the model: its confirmation text
// (what the cleanup will do) and its refusal text (why nothing would be
// cleaned), each for the summary at hand.
struct CleanupWording {
    std::string confirmation;
    std::optional<std::string> refusal;
};

// "Clean Duplicates in This Folder…"
std::string folderCleanTitle(const std::string& folder, const CleanupSummary& summary);
std::string folderCleanMessage(const CleanupSummary& summary, const CleanupWording& wording);

// "Clean Duplicates of Originals in This Folder…"
std::string originalsTitle(const OriginalsCleanupPlan& plan);
std::string originalsMessage(const OriginalsCleanupPlan& plan, const CleanupWording& wording);

// "Mark Files Here as Primary…"
std::string primaryTitle(const PrimaryPlan& plan);
std::string primaryMessage(const PrimaryPlan& plan);

}  // namespace geminor::app
