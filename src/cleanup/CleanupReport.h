#pragma once

#include "foundation/AppSettings.h"
#include "platform/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace geminor {

// What a cleanup did with one file or folder, or why it left it alone. The raw
// values are what the CSV, the PDF and the encoded record show.
enum class CleanupAction : std::uint8_t {
    trash,
    symlink,
    clone,
    skippedCrossVolume,
    skippedProtected,
    skippedHashMismatch,
    skippedHashFailed,
    skippedReadOnly,
    skippedSameFile,
    skippedChanged,
    folderRemoved,
    skippedFolderNotEmpty,
};

inline constexpr std::array<CleanupAction, 12> allCleanupActions = {
    CleanupAction::trash,           CleanupAction::symlink,           CleanupAction::clone,
    CleanupAction::skippedCrossVolume, CleanupAction::skippedProtected, CleanupAction::skippedHashMismatch,
    CleanupAction::skippedHashFailed, CleanupAction::skippedReadOnly,  CleanupAction::skippedSameFile,
    CleanupAction::skippedChanged,  CleanupAction::folderRemoved,     CleanupAction::skippedFolderNotEmpty,
};

std::string_view rawValue(CleanupAction action);
std::optional<CleanupAction> cleanupActionFromRawValue(std::string_view raw);
// trash, symlink, clone and folderRemoved act on the disk; the rest are skips.
bool isPerformingAction(CleanupAction action);

// The outcome of one item of a cleanup run.
struct CleanupFileResult {
    std::string id;  // upper-case UUID, made with the result
    std::string path;
    std::string primaryPath;
    CleanupAction action = CleanupAction::trash;
    bool success = false;
    std::optional<std::string> error;
    std::uint64_t fileSize = 0;
    platform::Date timestamp;
    std::optional<std::string> recoveryPath;

    // A result with a new id, stamped now.
    static CleanupFileResult make(std::string path, std::string primaryPath, CleanupAction action, bool success,
                                  std::optional<std::string> error, std::uint64_t fileSize,
                                  std::optional<std::string> recoveryPath = std::nullopt);

    // Keys in field order; `error` and `recoveryPath` only when present;
    // the timestamp as ISO 8601 UTC with milliseconds. Never throws, also for
    // paths that are not UTF-8 (they are kept as bytes until the JSON is
    // dumped, which the caller does with a replacing error handler).
    nlohmann::ordered_json toJSON() const;
    // Nothing when a required key is missing or has the wrong type.
    static std::optional<CleanupFileResult> fromJSON(const nlohmann::ordered_json& record);
    // The JSON text; bytes that are not UTF-8 become U+FFFD.
    std::string encoded() const;

    bool operator==(const CleanupFileResult&) const = default;
};

// One cleanup run: its mode ("trash", "symlink" or "clone"), its times and
// one result per item in the order they were dealt with. Every derived value
// is computed from `fileResults` when read.
struct CleanupReport {
    std::string mode;
    platform::Date startTime;
    std::optional<platform::Date> endTime;
    std::vector<CleanupFileResult> fileResults;

    std::int64_t succeededCount() const;
    // Unsuccessful performing actions only: a skip is never a failure.
    std::int64_t failedCount() const;
    std::int64_t crossVolumeSkippedCount() const;
    std::int64_t protectedSkippedCount() const;
    std::int64_t readOnlySkippedCount() const;
    std::int64_t sameFileSkippedCount() const;
    std::int64_t hashSkippedCount() const;
    std::int64_t changedSkippedCount() const;

    // The parent folders of the recovery paths, once each, sorted by bytes.
    std::vector<std::string> recoveryFolders() const;
    // One line per unsuccessful result (up to `limit`) naming its file, and
    // a count of the rest; then, once for each volume that refused a Trash
    // (of all the results, those not listed included), what can be done
    // about it, which the lines leave out. Nothing when every result
    // succeeded.
    std::optional<std::string> problemSummary(std::size_t limit) const;

    // The CSV text (no byte-order mark, no final line feed).
    std::string csvText() const;
    // The file's bytes: the UTF-8 byte-order mark, then csvText().
    std::string csvData() const;

    // $XDG_STATE_HOME/norvale/Cleanup Reports; not created here.
    static std::filesystem::path reportsFolder();
    // Creates `folder` and writes csvData() to "Geminor-Cleanup-<local
    // yyyy-MM-dd_HHmmss of startTime>.csv", or the first free "-2", "-3", …
    // name. Never replaces a file, also against a save running at the same
    // time. Throws std::system_error ("<path>: <reason>"); a failed save
    // leaves nothing behind.
    std::filesystem::path autoSave(const std::filesystem::path& folder) const;

    // The report as a US Letter PDF document: title, summary and one block per
    // result, paged so that no block is split. None only when cairo cannot
    // make the surface or its context. Any thread; no file is touched.
    std::optional<std::string> pdfData() const;
    // What an export proposes: "Geminor-Cleanup-<local yyyy-MM-dd_HHmmss of
    // startTime>" with ".pdf" or ".csv".
    std::string exportFileName(AppSettings::ReportFormat format) const;
    // Writes the PDF or the CSV (the bytes autoSave writes) to `destination`,
    // which the user chose, through a temporary file beside it renamed over
    // it, and logs where. Throws std::system_error ("<destination>: <reason>"),
    // or std::runtime_error "The PDF couldn't be generated."; a failure
    // leaves the destination as it was.
    void exportReport(AppSettings::ReportFormat format, const std::filesystem::path& destination) const;
};

// The CSV quoting rule of every CSV the application writes: a field holding
// a comma, a semicolon, a tab, a double quote, a carriage return or a line
// feed is quoted.
bool csvNeedsQuoting(std::string_view field);
// The one writer of a CSV field of text (a name, a path, a message, a
// summary line): a leading apostrophe when a spreadsheet would read the text
// as a formula (it starts with "=", "+", "-", "@", a tab or a carriage
// return), then
// quoted with inner quotes doubled when it needs quoting. Any bytes are kept
// as they are. The program's own numbers, words and times need neither and
// are written as they stand.
std::string csvField(std::string_view text);
inline constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

// 2024-03-05T14:07:09.123Z: UTC, to the nearest millisecond.
std::string iso8601Text(platform::Date date);
std::optional<platform::Date> dateFromISO8601Text(std::string_view text);
// yyyy-MM-dd_HHmmss in the local time zone.
std::string localFileNameStamp(platform::Date date);

}  // namespace geminor
