#include "cleanup/PlannedCleanupList.h"

#include "cleanup/CleanupReport.h"
#include "cleanup/ReportFile.h"
#include "platform/TextNormalization.h"

#include <algorithm>
#include <numeric>

namespace geminor {

namespace {

// Rows are handed to the file in batches of this many, so the memory held for
// output stays small whatever the size of the plan.
constexpr std::size_t rowsPerWrite = 10'000;

}  // namespace

void writePlannedCleanupList(const CleanupSummary& summary, AppSettings::CleanupMode mode,
                             const std::filesystem::path& destination)
{
    const auto& items = summary.filesToProcess;
    // Each key once, not once per comparison: the NFC form costs an ICU call.
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items)
        keys.push_back(platform::precomposedForm(item.path));
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    keys = {};

    const std::string word(rawValue(mode));
    ReportFile file(destination, ReportFile::Placement::replaceOnCommit);
    file.write(utf8ByteOrderMark);
    std::string buffer = "Action,File,Primary,Size (bytes)\n";
    std::size_t rows = 0;
    for (std::size_t index : order) {
        const auto& item = items[index];
        buffer += word;
        buffer += ',';
        buffer += csvField(item.path);
        buffer += ',';
        buffer += csvField(item.primaryPath);
        buffer += ',';
        buffer += std::to_string(item.fileSize);
        buffer += '\n';
        if (++rows % rowsPerWrite == 0) {
            file.write(buffer);
            buffer.clear();
        }
    }
    // Each summary line is one field, as in the other reports.
    std::vector<std::string> lines = {"# Planned cleanup (not yet run)", "# Mode: " + word,
                                      "# Files: " + std::to_string(items.size()),
                                      "# Size (bytes): " + std::to_string(summary.totalBytes)};
    if (summary.crossVolumeCount > 0)
        lines.push_back("# Skipped, on a different volume than their primary: "
                        + std::to_string(summary.crossVolumeCount));
    buffer += '\n';
    for (const auto& line : lines)
        buffer += csvField(line) + '\n';
    file.write(buffer);
    file.commit();
}

}  // namespace geminor
