/*
 * Exports the duplicate list and the last cleanup report to files, and opens the folder of cleanup
 * reports. Both exports ask for a destination on the main thread, write on a worker and post the
 * outcome back. The duplicates export works from a shared, unchanging snapshot of the list and
 * adds hashes read from the database. Its rows are gathered in a buffer and written in batches,
 * followed by a short summary. Exceptions from the writing are caught on the worker and turned
 * into a message.
 */
#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>
#include <system_error>

#include "cleanup/ReportFile.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/ByteCountFormatter.h"
#include "platform/FileManager.h"
#include "platform/MainExecutor.h"
#include "platform/NumberFormatting.h"
#include "platform/TextNormalization.h"

namespace geminor {

namespace {

// Rows are handed to the file in batches of this many, so the memory held for
// output stays near one batch however many sets there are.
constexpr std::size_t rowsPerWrite = 10'000;
// Spreadsheet programs load about this many rows; a larger report is worth a warning.
constexpr std::int64_t spreadsheetRowLimit = 1'000'000;

// Besides labelling the save dialog, these give the file extension; the duplicates export uses the
// CSV type only.
const UiPrompts::ContentType csvContentType{"Comma-separated values", "csv"};
const UiPrompts::ContentType pdfContentType{"PDF document", "pdf"};

// yyyy-MM-dd of `date` in UTC.
std::string utcDay(platform::Date date)
{
    // Fractions of a second are cut off, which cannot change the day for dates from 1970 on. As
    // the day is in UTC, 20:30 at five hours behind UTC already gives the next day's date.
    const auto time = static_cast<std::time_t>(date.timeIntervalSince1970());
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    // The result has ten characters for four-digit years, well within the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

// The copies of a set in report order: the primary first, then by the NFC
// form of the path compared byte by byte (scalar order).
std::vector<const DuplicatePath*> reportOrder(const DuplicateGroup& set)
{
    // Each path is normalized once and kept beside its copy, instead of again in every comparison.
    // The pointers lead into the set, which must outlive the returned list.
    std::vector<std::pair<std::string, const DuplicatePath*>> keyed;
    keyed.reserve(set.paths.size());
    for (const auto& copy : set.paths)
        keyed.emplace_back(platform::precomposedForm(copy.path), &copy);
    // The sort is stable, so copies whose normalized paths are equal keep the order they have in
    // the set.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second->isPrimary != b.second->isPrimary)
            return a.second->isPrimary;
        // std::string compares bytes as unsigned values, so for UTF-8 "Z" comes before "a" and
        // both come before "é", whatever the user's locale.
        return a.first < b.first;
    });
    std::vector<const DuplicatePath*> ordered;
    ordered.reserve(keyed.size());
    for (const auto& entry : keyed)
        ordered.push_back(entry.second);
    return ordered;
}

const std::string* lookUp(const GeminorModel::ReportHashMap& map, const std::string& key)
{
    // Null stands for a missing hash, so that the caller can leave the column empty. The pointer
    // is valid as long as the map is not changed.
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// The writer over any list of sets: `setAt(i)` gives the i-th of `count`.
template <class SetAt>
std::int64_t writeReport(std::size_t count, SetAt setAt, const GeminorModel::ReportHashMap& matchKeys,
                         const GeminorModel::ReportHashMap& verificationHashes, const std::vector<std::string>& notes,
                         const std::filesystem::path& destination)
{
    ReportFile file(destination, ReportFile::Placement::inPlace);
    // The byte order mark goes first, before the header row; it lets spreadsheet programs
    // recognize the text as UTF-8.
    file.write(utf8ByteOrderMark);
    std::string buffer = "Set,Match Hash,File,Size (bytes),Primary,Clone,Full Hash\n";
    std::int64_t rows = 0;
    for (std::size_t index = 0; index < count; ++index) {
        const DuplicateGroup& set = setAt(index);
        // Sets are numbered from 1 in list order, and each copy of a set repeats the number, which
        // keeps its rows together when they are filtered.
        const std::string number = std::to_string(index + 1);
        const std::string* matchKey = lookUp(matchKeys, set.id);
        for (const DuplicatePath* copy : reportOrder(set)) {
            const std::string* fullHash = lookUp(verificationHashes, copy->path);
            // The hashes are texts the database holds: written as text
            // fields, like the path.
            buffer += number;
            buffer += ',';
            if (matchKey)
                buffer += csvField(*matchKey);
            buffer += ',';
            buffer += csvField(copy->path);
            buffer += ',';
            buffer += std::to_string(copy->fileSize);
            // Each flag brings its own leading comma, so an unset one still leaves an empty
            // column. A primary of 1024 bytes that is no clone and has no full hash ends in
            // "1024,yes,,".
            buffer += copy->isPrimary ? ",yes" : ",";
            buffer += copy->isClone ? ",yes" : ",";
            buffer += ',';
            if (fullHash)
                buffer += csvField(*fullHash);
            buffer += '\n';
            // With 25,000 rows the buffer is written after row 10,000 and row 20,000; the last
            // 5,000 go out with the summary. The header travels in the first write.
            if (++rows % static_cast<std::int64_t>(rowsPerWrite) == 0) {
                file.write(buffer);
                buffer.clear();
            }
        }
    }
    // The notes are joined with a semicolon and a space, and the separator is left out before the
    // first one.
    std::string joined;
    for (const auto& note : notes)
        joined += (joined.empty() ? "" : "; ") + note;
    // Each summary line is one field, whatever its text holds.
    buffer += '\n';
    // The path count is known only now, which is why the summary stands at the end and not above
    // the table.
    for (const auto& line : {std::string("# Duplicates report"), "# Sets: " + std::to_string(count),
                             "# Paths: " + std::to_string(rows), "# Shown in the list: " + joined})
        buffer += csvField(line) + "\n";
    // Writes the remaining rows and the summary together; the commit must follow the last write.
    file.write(buffer);
    file.commit();
    return rows;
}

}  // namespace

// Zero means that no limit is set, so it is put in words instead of being shown as a size.
std::string GeminorModel::minimumSizeDescription(std::uint64_t bytes)
{
    if (bytes == 0)
        return "no minimum file size";
    return "minimum file size " + platform::ByteCountFormatter::binaryString(bytes);
}

std::int64_t GeminorModel::writeDuplicatesReport(const std::vector<DuplicateGroup>& sets,
                                                 const ReportHashMap& matchKeys,
                                                 const ReportHashMap& verificationHashes,
                                                 const std::vector<std::string>& notes,
                                                 const std::filesystem::path& destination)
{
    // The lambda states its reference return type; without it every set would be copied when it is
    // fetched.
    return writeReport(
        sets.size(), [&](std::size_t index) -> const DuplicateGroup& { return sets[index]; }, matchKeys,
        verificationHashes, notes, destination);
}

// Takes the list as it stands when the command is given, then asks for a file and writes on a
// worker. An empty list or missing prompts end it without a message, and so does a cancelled
// dialog.
void GeminorModel::exportDuplicatesReport()
{
    assertMainThread();
    if (duplicateGroups_.value().empty() || !uiPrompts)
        return;
    // The filter passes' shared copy: no set is copied on the main thread,
    // and later changes to the model do not reach the report.
    if (!groupsSnapshot_)
        groupsSnapshot_ = shareGroups(duplicateGroups_.value());
    // Shared ownership keeps this list alive through the dialog and the writing, even if the model
    // drops or replaces its own snapshot.
    SharedGroups snapshot = groupsSnapshot_;
    // A clock set on the model replaces the current time, which makes the suggested file name
    // predictable.
    const auto today = reportClock ? reportClock() : platform::Date::now();
    UiPrompts::SaveFileRequest request{"Export Duplicates Report", "Geminor-Duplicates-" + utcDay(today) + ".csv",
                                       csvContentType, true};
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    uiPrompts->chooseSaveFile(request, [weakModel, snapshot](std::optional<std::string> chosen) {
        auto model = weakModel.lock();
        if (!model || !chosen || chosen->empty())
            return;
        std::vector<std::string> notes{minimumSizeDescription(model->preferences().minimumFileSize)};
        // The alert of a large report still appears after the model has gone.
        auto prompts = model->uiPrompts;
        ProcessedFilesDatabase* database = &model->db;
        TaskRunner::shared().run(TaskRunner::Priority::userInitiated, [weakModel, snapshot, notes, prompts, database,
                                                                       destination = *chosen](
                                                                          const platform::CancellationFlag&) {
            const auto sets = static_cast<std::int64_t>(snapshot->size());
            std::int64_t rows = 0;
            std::optional<std::string> failure;
            try {
                // Inside the try block, so that a failing database query is reported like a
                // failing write. A set or path without a hash in these maps gets an empty column.
                auto hashes = database->duplicateReportHashes();
                rows = writeReport(
                    snapshot->size(), [&](std::size_t index) -> const DuplicateGroup& { return *(*snapshot)[index]; },
                    hashes.hashKeyByAsset, hashes.verificationKeyByPath, notes, destination);
                LogManager::info("Duplicates report exported: " + std::to_string(sets) + " sets, "
                                 + std::to_string(rows) + " paths to " + destination);
            } catch (const std::exception& error) {
                failure = error.what();
                LogManager::error("Couldn't export the duplicates report to " + destination + ": " + *failure);
            }
            platform::MainExecutor::shared().post([weakModel, prompts, sets, rows, failure] {
                // May be null here. The error text and the toast need the model, while the alert
                // needs only the prompts captured earlier.
                auto owner = weakModel.lock();
                if (failure) {
                    if (owner)
                        owner->lastErrorMessage.set("The duplicates report couldn't be exported: " + *failure);
                    return;
                }
                const char* noun = sets == 1 ? " duplicate set" : " duplicate sets";
                const std::string title = "Exported " + std::to_string(sets) + noun;
                // 999,999 rows still give the brief toast; from 1,000,000 on the alert is shown
                // instead. The header and the summary lines are not counted.
                if (rows < spreadsheetRowLimit) {
                    if (owner)
                        owner->showToast(title);
                    return;
                }
                if (prompts)
                    prompts->alert(UiPrompts::AlertStyle::informational,
                                   "Exported " + platform::groupedInteger(sets) + noun,
                                   "The report has " + platform::groupedInteger(rows)
                                       + " rows. Excel and LibreOffice Calc show only about the first million "
                                         "rows, so the rest won't appear there.",
                                   [] {});
            });
        });
    });
}

// Writes the most recent cleanup's report in the format set in the preferences. Without a report
// or prompts it does nothing.
void GeminorModel::exportCleanupReport()
{
    assertMainThread();
    const auto& last = lastCleanupReport.value();
    if (!last || !uiPrompts)
        return;
    // Read once, so that the suggested name, the dialog's file type and the written content agree
    // even if the setting changes while the dialog is open.
    const auto format = preferences().reportFormat;
    UiPrompts::SaveFileRequest request{"Export Cleanup Report", last->exportFileName(format),
                                       format == AppSettings::ReportFormat::pdf ? pdfContentType : csvContentType,
                                       true};
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The report is captured as a copy, since a later cleanup may replace the model's while the
    // dialog is open. From here on the model is needed only for an error message.
    uiPrompts->chooseSaveFile(request, [weakModel, report = *last, format](std::optional<std::string> chosen) {
        if (!chosen || chosen->empty() || weakModel.expired())
            return;
        // Rendering a long report and writing it may take a while: off the
        // main thread, with the outcome back on it.
        TaskRunner::shared().run(TaskRunner::Priority::userInitiated,
                                 [weakModel, report, format, destination = *chosen](const platform::CancellationFlag&) {
                                     std::optional<std::string> failure;
                                     try {
                                         report.exportReport(format, destination);
                                     } catch (const std::exception& error) {
                                         failure = error.what();
                                         LogManager::error("Couldn't export the cleanup report: " + *failure);
                                     }
                                     // A successful export ends silently; only a failure is posted
                                     // to the main thread.
                                     if (!failure)
                                         return;
                                     platform::MainExecutor::shared().post([weakModel, failure] {
                                         if (auto model = weakModel.lock())
                                             model->lastErrorMessage.set(
                                                 "The cleanup report couldn't be exported: " + *failure);
                                     });
                                 });
    });
}

void GeminorModel::openCleanupReportsFolder()
{
    assertMainThread();
    const auto folder = CleanupReport::reportsFolder();
    // Mode 0700 gives access to the owner alone. The creation is tried before opening, so a
    // failure can be shown with the system's reason, taken from the error code.
    if (const auto made = platform::FileManager::createDirectory(folder.string(), 0700); !made) {
        lastErrorMessage.set("The cleanup reports folder couldn't be opened: " + folder.string() + ": "
                             + std::strerror(made.code));
        return;
    }
    if (uiPrompts)
        uiPrompts->openFolder(folder.string());
}

}  // namespace geminor
