/*
 * Builds the whole report in memory as PDF or CSV, then hands the bytes to one file write, and
 * proposes a name for that file.
 */
#include "cleanup/CleanupReport.h"

#include "cleanup/ReportFile.h"
#include "foundation/LogManager.h"

#include <stdexcept>

namespace geminor {

std::string CleanupReport::exportFileName(AppSettings::ReportFormat format) const
{
    // Stamped with the run's start, not the time of export, so repeated exports propose the same
    // name: a start at 14:07:09 local gives "_140709".
    return "Geminor-Cleanup-" + localFileNameStamp(startTime)
           + (format == AppSettings::ReportFormat::pdf ? ".pdf" : ".csv");
}

void CleanupReport::exportReport(AppSettings::ReportFormat format, const std::filesystem::path& destination) const
{
    if (format == AppSettings::ReportFormat::pdf) {
        auto pdf = pdfData();
        // Thrown before the write, so a failed rendering leaves an existing destination untouched.
        if (!pdf)
            throw std::runtime_error("The PDF couldn't be generated.");
        writeFileReplacing(destination, *pdf);
    } else {
        writeFileReplacing(destination, csvData());
    }
    LogManager::info("Cleanup report exported to: " + destination.string());
}

}  // namespace geminor
