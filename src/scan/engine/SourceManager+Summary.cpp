// The summary a scan writes to the log when it reaches its result, and the
// short duration texts of the summaries.

#include "scan/engine/ScanStages.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace geminor::SourceManager {

namespace {

// Declared apart from its definition to carry the printf attribute, which lets the compiler check
// each call's arguments against its pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...)
{
    char buffer[256];
    va_list arguments;
    va_start(arguments, pattern);
    // Output longer than 255 characters is cut to fit and still ends in a null. Text of open
    // length, such as the root names, is therefore joined as strings and not passed through here.
    std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return buffer;
}

}  // namespace

std::vector<std::string> scanSummaryLines(const ScanResults& results, const ScanSummaryFigures& figures)
{
    using std::to_string;
    const std::int64_t small = figures.smallFiles;
    // Files to hash are either small ones, hashed whole, or staged ones, which can drop out after
    // the head or the tail hash.
    const std::int64_t staged = results.filesToHash - small;
    const std::int64_t middle = staged - figures.skippedByHead - figures.skippedByTail;
    // One seek per small file, one per staged file for its head, one for the tail of those the
    // head did not rule out, and one per sample point for those left. With 100 files to hash, 40
    // small, 30 dropped by head, 10 by tail and 3 sample points: 40 + 60 + 30 + 20 * 3 = 190.
    const std::int64_t seeks = small + staged + (staged - figures.skippedByHead) + middle * figures.sampleCount;
    const double megabytes = static_cast<double>(results.totalDataBytes) / 1'048'576.0;
    // A scan that hashed nothing can have a duration of zero; the rates then read 0 instead of
    // infinity or not a number.
    const double seeksPerSecond = results.hashDuration > 0 ? static_cast<double>(seeks) / results.hashDuration : 0;
    const double millisecondsPerFile = results.hashDuration > 0 && results.filesToHash > 0
                                           ? 1000.0 * results.hashDuration / static_cast<double>(results.filesToHash)
                                           : 0;

    std::vector<std::string> lines;
    const std::string names = joinedText(figures.rootNames, ", ");
    if (!results.stoppedEarly) {
        lines.push_back("Scan of '" + names + "' complete: " + to_string(results.totalFiles) + " total, " +
                        to_string(results.matchedFiles) + " matched, " + to_string(results.skippedUniqueSize) +
                        " skipped (unique size), " + to_string(results.filesToHash) + " hashed, " +
                        to_string(results.newAssets) + " new, " + to_string(results.duplicatesFound) + " duplicates");
    } else {
        lines.push_back("Scan of '" + names + "' STOPPED before it finished — results are partial: " +
                        to_string(results.totalFiles) + " total, " + to_string(results.matchedFiles) + " matched, " +
                        to_string(results.skippedUniqueSize) + " skipped (unique size), " +
                        to_string(results.filesEvaluated) + " of " + to_string(results.filesToHash) +
                        " needing a hash were hashed and saved, " + to_string(results.newAssets) + " new, " +
                        to_string(results.duplicatesFound) + " duplicates. The rest are hashed by the next scan.");
    }
    lines.push_back("  Pipeline: " + to_string(results.filesToHash) + " (" + to_string(small) + " full-hashed, " +
                    to_string(staged) + " staged) → head: -" + to_string(figures.skippedByHead) + " → tail: -" +
                    to_string(figures.skippedByTail) + " → middle: " + to_string(middle));
    lines.push_back(format("  Timing: %.2fs total (enum %.2fs, hash %.2fs, db eval %.2fs)", results.totalDuration,
                           results.enumerationDuration, results.hashDuration, results.dbEvalDuration));
    std::string workers = "  Workers: " + to_string(results.enumerationWorkers) + " enum, " +
                          to_string(results.hashWorkers) + " hash";
    if (figures.hasNASRoot)
        workers += "; NAS helper " + to_string(figures.nasEnumerationWorkers) + " enum, " +
                   to_string(figures.nasHashWorkers) + " hash";
    lines.push_back(workers + ", " + to_string(figures.sampleCount) + " sample points");
    // The cast matches %lld on platforms where std::int64_t is long.
    lines.push_back(format("  Data: %.1f MB, %lld seeks, %.0f seeks/sec, %.1f ms/file", megabytes,
                           static_cast<long long>(seeks), seeksPerSecond, millisecondsPerFile));
    return lines;
}

std::string formatDuration(double seconds)
{
    // Written as a negation so that not a number also ends here and never reaches the integer
    // conversion below, where it would be undefined. Rounding applies, so 59.7 gives "60s".
    if (!(seconds >= 60))
        return format("%.0fs", seconds);
    // From a minute up the fraction is dropped: 125.9 gives "2m 5s".
    const auto whole = static_cast<std::int64_t>(seconds);
    if (whole < 3600)
        return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
    // Seconds are left out and hours do not roll over into days: 3725 gives "1h 2m", 90000 gives
    // "25h 0m".
    return std::to_string(whole / 3600) + "h " + std::to_string((whole / 60) % 60) + "m";
}

std::string secondsText(double seconds)
{
    // The text carries no unit; the caller adds its own.
    return format("%.2f", seconds);
}

std::string joinedText(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before each part but the first, so an empty list gives an empty text
        // and a single part stands alone.
        if (i > 0)
            text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace geminor::SourceManager
