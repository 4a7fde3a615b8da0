#include "cleanup/CleanupReport.h"

#include "cleanup/LocalTimeText.h"
#include "cleanup/Removal.h"
#include "platform/FileManager.h"
#include "platform/Random.h"
#include "platform/SystemLocations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace geminor {

namespace {

constexpr std::array<std::string_view, 12> kRawValues = {
    "trash",
    "symlink",
    "clone",
    "skipped_cross_volume",
    "skipped_protected",
    "skipped_hash_mismatch",
    "skipped_hash_failed",
    "skipped_read_only",
    "skipped_same_file",
    "skipped_changed",
    "folder_removed",
    "skipped_folder_not_empty",
};

template <class Predicate>
std::int64_t countResults(const std::vector<CleanupFileResult>& results, Predicate predicate)
{
    return static_cast<std::int64_t>(std::count_if(results.begin(), results.end(), predicate));
}

std::int64_t countAction(const std::vector<CleanupFileResult>& results, CleanupAction action)
{
    return countResults(results, [action](const CleanupFileResult& result) { return result.action == action; });
}

// The path without its last component, as the platform's path rules give it:
// a trailing slash is ignored, a name without a slash has no parent.
std::string parentFolder(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string lastComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

[[noreturn]] void throwSystemError(int code, const std::filesystem::path& path)
{
    throw std::system_error(code, std::generic_category(), path.string());
}

// Writes all of `data` to `fd`; the errno of the failure otherwise.
int writeAll(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::string_view rawValue(CleanupAction action)
{
    return kRawValues[static_cast<std::size_t>(action)];
}

std::optional<CleanupAction> cleanupActionFromRawValue(std::string_view raw)
{
    for (auto action : allCleanupActions)
        if (rawValue(action) == raw)
            return action;
    return std::nullopt;
}

bool isPerformingAction(CleanupAction action)
{
    return action == CleanupAction::trash || action == CleanupAction::symlink || action == CleanupAction::clone
           || action == CleanupAction::folderRemoved;
}

// ---- Dates ------------------------------------------------------------------

std::string iso8601Text(platform::Date date)
{
    // Whole milliseconds first, so that a fraction like .999 that a double
    // holds as .99899… still reads .999.
    const auto total = static_cast<long long>(std::llround(date.timeIntervalSince1970() * 1000.0));
    long long whole = total / 1000;
    long long milliseconds = total % 1000;
    if (milliseconds < 0) {
        milliseconds += 1000;
        whole -= 1;
    }
    const auto time = static_cast<std::time_t>(whole);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(milliseconds));
    return text;
}

std::optional<platform::Date> dateFromISO8601Text(std::string_view text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0, consumed = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &year, &month, &day, &hour, &minute, &second,
                    &milliseconds, &consumed)
            != 7
        || static_cast<std::size_t>(consumed) != copy.size())
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    const std::time_t time = ::timegm(&utc);
    return platform::Date(static_cast<double>(time) + milliseconds / 1000.0);
}

std::string localTimeText(platform::Date date, const char* format)
{
    const auto time = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm local{};
    ::tzset();
    ::localtime_r(&time, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string localFileNameStamp(platform::Date date)
{
    return localTimeText(date, "%Y-%m-%d_%H%M%S");
}

// ---- CleanupFileResult --------------------------------------------------------

CleanupFileResult CleanupFileResult::make(std::string path, std::string primaryPath, CleanupAction action,
                                          bool success, std::optional<std::string> error, std::uint64_t fileSize,
                                          std::optional<std::string> recoveryPath)
{
    return CleanupFileResult{platform::makeUUIDString(), std::move(path),     std::move(primaryPath),
                             action,                     success,             std::move(error),
                             fileSize,                   platform::Date::now(), std::move(recoveryPath)};
}

nlohmann::ordered_json CleanupFileResult::toJSON() const
{
    nlohmann::ordered_json record;
    record["id"] = id;
    record["path"] = path;
    record["primaryPath"] = primaryPath;
    record["action"] = std::string(rawValue(action));
    record["success"] = success;
    if (error)
        record["error"] = *error;
    record["fileSize"] = fileSize;
    record["timestamp"] = iso8601Text(timestamp);
    if (recoveryPath)
        record["recoveryPath"] = *recoveryPath;
    return record;
}

std::optional<CleanupFileResult> CleanupFileResult::fromJSON(const nlohmann::ordered_json& record)
{
    if (!record.is_object())
        return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto optionalText = [&](const char* key, bool& valid) -> std::optional<std::string> {
        auto it = record.find(key);
        if (it == record.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string()) {
            valid = false;
            return std::nullopt;
        }
        return it->get<std::string>();
    };

    const auto* id = text("id");
    const auto* path = text("path");
    const auto* primaryPath = text("primaryPath");
    const auto* action = text("action");
    const auto* timestamp = text("timestamp");
    auto success = record.find("success");
    auto fileSize = record.find("fileSize");
    if (!id || !path || !primaryPath || !action || !timestamp || success == record.end() || !success->is_boolean()
        || fileSize == record.end() || !fileSize->is_number_unsigned())
        return std::nullopt;
    auto parsedAction = cleanupActionFromRawValue(*action);
    auto parsedTime = dateFromISO8601Text(*timestamp);
    if (!parsedAction || !parsedTime)
        return std::nullopt;
    bool valid = true;
    CleanupFileResult result{*id,
                             *path,
                             *primaryPath,
                             *parsedAction,
                             success->get<bool>(),
                             optionalText("error", valid),
                             fileSize->get<std::uint64_t>(),
                             *parsedTime,
                             optionalText("recoveryPath", valid)};
    if (!valid)
        return std::nullopt;
    return result;
}

std::string CleanupFileResult::encoded() const
{
    return toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- CleanupReport ----------------------------------------------------------------

std::int64_t CleanupReport::succeededCount() const
{
    return countResults(fileResults, [](const CleanupFileResult& result) { return result.success; });
}

std::int64_t CleanupReport::failedCount() const
{
    return countResults(fileResults, [](const CleanupFileResult& result) {
        return !result.success && isPerformingAction(result.action);
    });
}

std::int64_t CleanupReport::crossVolumeSkippedCount() const
{
    return countAction(fileResults, CleanupAction::skippedCrossVolume);
}

std::int64_t CleanupReport::protectedSkippedCount() const
{
    return countAction(fileResults, CleanupAction::skippedProtected);
}

std::int64_t CleanupReport::readOnlySkippedCount() const
{
    return countAction(fileResults, CleanupAction::skippedReadOnly);
}

std::int64_t CleanupReport::sameFileSkippedCount() const
{
    return countAction(fileResults, CleanupAction::skippedSameFile);
}

std::int64_t CleanupReport::hashSkippedCount() const
{
    return countAction(fileResults, CleanupAction::skippedHashMismatch)
           + countAction(fileResults, CleanupAction::skippedHashFailed);
}

std::int64_t CleanupReport::changedSkippedCount() const
{
    return countAction(fileResults, CleanupAction::skippedChanged);
}

std::vector<std::string> CleanupReport::recoveryFolders() const
{
    std::vector<std::string> folders;
    for (const auto& result : fileResults)
        if (result.recoveryPath)
            folders.push_back(parentFolder(*result.recoveryPath));
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

std::optional<std::string> CleanupReport::problemSummary(std::size_t limit) const
{
    std::vector<const CleanupFileResult*> problems;
    for (const auto& result : fileResults)
        if (!result.success)
            problems.push_back(&result);
    if (problems.empty())
        return std::nullopt;
    // What can be done about a refused Trash is the same for every file of
    // its volume: said once for each volume, after the lines, for all the
    // problems, those left out of the lines included.
    std::vector<std::string> advice;
    bool helperSuggested = false;
    std::string text;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const auto& result = *problems[i];
        std::optional<std::string> problem;
        if (result.error) {
            auto parts = trashRefusalParts(*result.error);
            if (parts.volumeAdvice && std::find(advice.begin(), advice.end(), *parts.volumeAdvice) == advice.end())
                advice.push_back(std::move(*parts.volumeAdvice));
            helperSuggested = helperSuggested || parts.helperSuggested;
            problem = std::move(parts.problem);
        }
        if (i >= limit)
            continue;
        if (i > 0)
            text += "\n";
        text += lastComponent(result.path) + ": ";
        text += problem ? *problem : isPerformingAction(result.action) ? "failed" : "skipped";
    }
    if (problems.size() > limit)
        text += "\n\u2026 and " + std::to_string(problems.size() - limit) + " more (see the cleanup report)";
    if (advice.size() == 1) {
        text += "\n\n" + advice.front() + (helperSuggested ? ", or " + trashHelperSuggestion() : "") + ".";
    } else if (!advice.empty()) {
        text += "\n";
        for (const auto& volume : advice)
            text += "\n" + volume + ".";
        if (helperSuggested)
            text += "\nOr " + trashHelperSuggestion() + ".";
    }
    return text;
}

// ---- CSV ------------------------------------------------------------------------

bool csvNeedsQuoting(std::string_view field)
{
    // A spreadsheet whose locale lists with semicolons (or told to split at
    // tabs too) starts a cell at each of them, and that cell may read as a
    // formula; inside quotes they are text. The characters are ASCII, so
    // looking at bytes finds exactly the scalars: no byte of a multi-byte
    // UTF-8 sequence is below 0x80.
    return field.find_first_of(",;\t\"\r\n") != std::string_view::npos;
}

std::string csvField(std::string_view text)
{
    // A spreadsheet takes a cell that starts like a formula for one, and a
    // formula can fetch addresses or run commands: such a cell is written
    // behind an apostrophe, which keeps it text.
    std::string cell;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        cell += '\'';
    cell += text;
    if (!csvNeedsQuoting(cell))
        return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string CleanupReport::csvText() const
{
    std::vector<std::string> lines;
    lines.emplace_back("Status,Action,File,Primary,Error,Size (bytes),Recovery Path,Timestamp");
    for (const auto& result : fileResults) {
        std::string row;
        // The program's own words, numbers and times are written as they
        // stand; every text from outside goes through csvField.
        row += result.success ? "OK" : "FAILED";
        row += ",";
        row += rawValue(result.action);
        row += "," + csvField(result.path);
        row += "," + csvField(result.primaryPath);
        row += "," + csvField(result.error.value_or(""));
        row += "," + std::to_string(result.fileSize);
        row += "," + csvField(result.recoveryPath.value_or(""));
        row += "," + iso8601Text(result.timestamp);
        lines.push_back(std::move(row));
    }
    lines.emplace_back();
    // Each summary line is one field: a folder's name cannot split it into
    // cells or lines of its own.
    auto summary = [&](const std::string& line) { lines.push_back(csvField(line)); };
    summary("# Summary");
    summary("# Mode: " + mode);
    summary("# Started: " + iso8601Text(startTime));
    if (endTime)
        summary("# Completed: " + iso8601Text(*endTime));
    summary("# Succeeded: " + std::to_string(succeededCount()));
    summary("# Failed: " + std::to_string(failedCount()));
    summary("# Cross-volume skipped: " + std::to_string(crossVolumeSkippedCount()));
    summary("# Protected skipped: " + std::to_string(protectedSkippedCount()));
    summary("# Hash verification skipped: " + std::to_string(hashSkippedCount()));
    auto folders = recoveryFolders();
    if (!folders.empty()) {
        summary("# Recovery folders:");
        for (const auto& folder : folders)
            summary("#   " + folder);
    }

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += "\n";
        text += lines[i];
    }
    return text;
}

std::string CleanupReport::csvData() const
{
    return std::string(utf8ByteOrderMark) + csvText();
}

// ---- Saving ----------------------------------------------------------------------

std::filesystem::path CleanupReport::reportsFolder()
{
    return platform::SystemLocations::logsFolder() / "Cleanup Reports";
}

std::filesystem::path CleanupReport::autoSave(const std::filesystem::path& folder) const
{
    // A report lists the user's files: its folder and the file are the
    // user's alone. A folder an earlier version made readable by everyone is
    // restricted; one of somebody else's is left as it is.
    if (const auto made = platform::FileManager::createDirectory(folder.string(), 0700); !made)
        throwSystemError(made.code, folder);
    (void)platform::FileManager::restrictFolderToOwner(folder.string());

    // The whole file is written and flushed under a temporary name first;
    // renameat2(RENAME_NOREPLACE) then gives it the first free name, so a
    // reader never sees half a report and no save replaces another file,
    // even one that another thread or process made a moment earlier.
    std::string temporary = (folder / ".Geminor-Cleanup-XXXXXX").string();
    int fd = ::mkstemp(temporary.data());  // owner-only, as it stays
    if (fd < 0)
        throwSystemError(errno, folder);
    int failure = writeAll(fd, csvData());
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        throwSystemError(failure, folder / ("Geminor-Cleanup-" + localFileNameStamp(startTime) + ".csv"));
    }

    const std::string base = "Geminor-Cleanup-" + localFileNameStamp(startTime);
    for (std::int64_t counter = 1;; ++counter) {
        auto candidate = folder / (counter == 1 ? base + ".csv" : base + "-" + std::to_string(counter) + ".csv");
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno == EEXIST)
            continue;
        if (errno == EINVAL) {
            // No RENAME_NOREPLACE on this file system: a hard link refuses
            // an existing name just as well.
            if (::link(temporary.c_str(), candidate.c_str()) == 0) {
                ::unlink(temporary.c_str());
                return candidate;
            }
            if (errno == EEXIST)
                continue;
        }
        int code = errno;
        ::unlink(temporary.c_str());
        throwSystemError(code, candidate);
    }
}

}  // namespace geminor
