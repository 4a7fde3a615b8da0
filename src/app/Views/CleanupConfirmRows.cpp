/*
 * Turns cleanup items into sorted table rows, proposes a dated file name for the saved list and
 * works out the expanded sheet's size. The functions share no state and need no order of calls, so
 * the row building can run on a worker while the others run elsewhere.
 */
#include "app/Views/CleanupConfirmRows.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numeric>

namespace geminor::app {

std::pair<std::string, std::string> nameAndFolder(const std::string& path)
{
    if (path == "/")
        return {"/", "/"};
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {path, "/"};
    return {path.substr(slash + 1), slash == 0 ? std::string("/") : path.substr(0, slash)};
}

std::vector<CleanupConfirmRow> cleanupConfirmRows(const std::vector<CleanupItem>& items)
{
    // Sorting indices moves no strings; std::string's order is the bytes'
    // order (char_traits compares as unsigned char).
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&items](std::size_t a, std::size_t b) { return items[a].path < items[b].path; });
    std::vector<CleanupConfirmRow> rows;
    rows.reserve(items.size());
    for (std::size_t index = 0; index < order.size(); ++index) {
        const auto& item = items[order[index]];
        auto [name, folder] = nameAndFolder(item.path);
        // The id is the position after sorting, not the item's place in `items`.
        rows.push_back({static_cast<std::int64_t>(index), std::move(name), std::move(folder), item.fileSize,
                        item.primaryPath});
    }
    return rows;
}

std::string cleanupListFileName(platform::Date now)
{
    // Floor keeps times before 1970 on their own day: -0.5 s becomes -1, which is 1969-12-31,
    // where the cast alone would give 0 and 1970-01-01.
    const auto seconds = static_cast<std::time_t>(std::floor(now.timeIntervalSince1970()));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[16] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    return std::string("Geminor-Cleanup-List-") + date + ".csv";
}

// With a collapsed height of 180, content of 1000 x 800 gives 960 x 760, while 600 x 300 gives 680
// x 380 because both floors apply.
SheetSize expandedCleanupSheetSize(SheetSize content, int collapsedHeight)
{
    // The floor wins over the window: a sheet too low for its table is no use.
    return {std::max(content.width - 40, kCleanupSheetWidth),
            std::max(content.height - 40, collapsedHeight + kCleanupFileAreaMinimumHeight)};
}

}  // namespace geminor::app
