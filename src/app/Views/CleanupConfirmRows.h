#pragma once
// What the cleanup confirmation sheet computes without Qt: the rows of its
// file table, the proposed name of a saved list and the sheet's expanded
// size. Pure functions, so tables of cases test them.

#include <cstdint>
#include <string>
#include <vector>

#include "cleanup/CleanupSummary.h"
#include "platform/Date.h"

namespace geminor::app {

struct CleanupConfirmRow {
    std::int64_t id = 0;  // position in the sorted list, from 0
    std::string name;
    std::string folder;
    std::uint64_t size = 0;
    std::string primary;

    friend bool operator==(const CleanupConfirmRow&, const CleanupConfirmRow&) = default;
};

// The file name and folder of a path: "/a/b.txt" -> ("b.txt", "/a"), "/a.txt"
// -> ("a.txt", "/"), "/" -> ("/", "/"), "a" -> ("a", "/"), "/x/" -> ("", "/x").
std::pair<std::string, std::string> nameAndFolder(const std::string& path);

// One row per item, sorted by path in byte order; equal paths keep their
// order. Runs on a worker: a summary may hold a million files.
std::vector<CleanupConfirmRow> cleanupConfirmRows(const std::vector<CleanupItem>& items);

// "Geminor-Cleanup-List-<yyyy-MM-dd in UTC>.csv".
std::string cleanupListFileName(platform::Date now);

struct SheetSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const SheetSize&, const SheetSize&) = default;
};

inline constexpr int kCleanupSheetWidth = 680;
inline constexpr int kCleanupFileAreaMinimumHeight = 200;

// The expanded sheet over a window whose content area is `content`: 40 points
// less each way, never narrower than the collapsed sheet and never so low
// that the file area gets less than its 200 points.
SheetSize expandedCleanupSheetSize(SheetSize content, int collapsedHeight);

}  // namespace geminor::app
