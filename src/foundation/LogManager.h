#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UILogEvent.h"
#include "platform/Date.h"
#include "platform/SerialQueue.h"

namespace geminor {

enum class LogLevel : std::uint8_t { info = 0, warning = 1, error = 2, debug = 3 };

// The application's single log, "Geminor-app.log" in the logs folder, and the
// in-memory activity list of the current run.
//
// The text log: the four entry points may be called from any thread and never
// block; lines are formatted and written on the "app.norvale.geminor.logging"
// queue in the order queued. The queue takes the lines waiting for it in one
// go and writes them with one opening of the file for append (created when
// missing); no handle is held between goes, so a log file removed meanwhile
// comes back with the next line. Each launch starts its part of the file with a
// header; a file above 10 MiB is rotated at launch, keeping three old files.
// Debug lines, and the caller's source position on every line, appear only
// while debug logging is on ("DebugLoggingChanged" with a boolean "enabled",
// or setDebugEnabled). Control characters in a message are escaped, so that a
// message (file names come from outside) always stays one line.
//
// The activity list lives on the "app.norvale.geminor.uilog" queue; every
// change is followed by "UILogUpdated" posted on the main executor. Changes
// wait in one list for the queue, which takes them in the order made.
//
// The shared instance is created on first use and never destroyed, so work
// items refer to it directly.
class LogManager {
public:
    static constexpr std::uint64_t maxLogSizeBytes = 10'485'760;
    static constexpr std::int64_t maxRotatedLogs = 3;
    // The activity list keeps this many entries, dropping the oldest beyond
    // them: more than any session records, a bound for one that goes wrong.
    static constexpr std::size_t maxActivityEntries = 100'000;
    static constexpr std::array<UIActivityType, 3> unlistedActivityTypes = {
        UIActivityType::newAssetCreated, UIActivityType::duplicateDetected, UIActivityType::duplicateConfirmed};

    static LogManager& shared();

    static void info(const std::string& message, std::source_location where = std::source_location::current());
    static void warning(const std::string& message, std::source_location where = std::source_location::current());
    static void error(const std::string& message, std::source_location where = std::source_location::current());
    static void debug(const std::string& message, std::source_location where = std::source_location::current());

    // Queues one line; returns at once.
    void write(LogLevel level, const std::string& message, std::source_location where);
    // Applies to the lines queued after it.
    void setDebugEnabled(bool enabled);
    // Waits until every line (and debug switch) queued before the call has
    // been handled. Not from the logging queue itself.
    void flush();

    // The current log file; absent until the log is set up.
    std::optional<std::filesystem::path> logPath() const;

    // --- Activity list (any thread) ---
    // Records one activity; the kinds in unlistedActivityTypes are dropped,
    // and past maxActivityEntries the oldest entry is.
    void logActivity(UIActivityType type, const std::string& filePath,
                     const std::map<std::string, std::string>& details = {});
    // Empties the list and the unread count.
    void clearActivity();
    // Sets the unread count to 0; the entries stay.
    void markActivitySeen();
    // A copy of the list, newest first.
    std::vector<UILogEvent> activityEvents();
    // processingFailed and accessDenied entries since the list was last
    // cleared or marked seen.
    std::int64_t unreadErrorCount();

    // --- Formatting, exposed for tests ---
    // "yyyy-MM-dd HH:mm:ss.SSS" in local time.
    static std::string formatTime(platform::Date time);
    // The launch header: a blank line, a rule, product, UTC start time,
    // version ("unknown" when empty), a rule.
    static std::string launchHeader(platform::Date start, std::string_view version);
    // One line, "\n" included; `withSource` adds "[file:line] " before the
    // message, whose control characters are escaped.
    static std::string formatLine(platform::Date time, LogLevel level, std::string_view message,
                                  const std::source_location& where, bool withSource);

    // For tests only: waits for queued lines, then sets the log up again as a
    // launch would, against the logs folder of the moment (HOME and XDG
    // variables), and returns debug logging and the activity list to their
    // launch state. The application never calls it.
    static void resetForTesting();

private:
    LogManager();
    void setupLogFile();
    void rotateIfNeeded();
    // Writes the lines (and applies the debug switches) waiting; logQueue_ only.
    void writePending();
    // Applies the activity changes waiting; uiQueue_ only.
    void applyPendingActivity();
    void appendToFile(const std::string& text);

    // A line, or a change of the debug switch, waiting for logQueue_. A
    // burst of lines costs its callers one hand-off to the queue's thread,
    // not one each.
    struct PendingLine {
        LogLevel level = LogLevel::info;
        std::string message;
        std::source_location where;
        std::optional<bool> debugSwitch;  // set: a switch, not a line
    };
    // An activity change waiting for uiQueue_: an entry, or (without one) a
    // clearing or a marking as seen.
    struct PendingActivity {
        enum class Kind : std::uint8_t { add, clear, markSeen };
        Kind kind = Kind::add;
        std::optional<UILogEvent> event;
    };

    mutable std::mutex pathMutex_;
    std::optional<std::filesystem::path> logPath_;  // guarded by pathMutex_
    platform::SerialQueue logQueue_{"app.norvale.geminor.logging"};
    bool isDebugEnabled_ = false;  // logQueue_ only
    // The switch as last set from any thread; a debug line written while it
    // is off never reaches the queue. The queue's own flag decides the rest.
    std::atomic<bool> debugRequested_{false};
    std::mutex pendingLinesMutex_;
    std::vector<PendingLine> pendingLines_;  // pendingLinesMutex_
    std::mutex pendingActivityMutex_;
    std::vector<PendingActivity> pendingActivity_;  // pendingActivityMutex_
    // Oldest first: an entry is appended, not inserted before every other.
    std::deque<UILogEvent> uiEvents_;  // uiQueue_ only
    std::int64_t unreadErrorCount_ = 0;  // uiQueue_ only
    platform::SerialQueue uiQueue_{"app.norvale.geminor.uilog"};
};

}  // namespace geminor
