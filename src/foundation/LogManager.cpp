#include "foundation/LogManager.h"
#include "platform/UserDefaults.h"

#include "GeminorVersion.h"
#include "platform/ControlCharacters.h"
#include "platform/FileIO.h"
#include "platform/FileManager.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/PathComponents.h"
#include "platform/Random.h"
#include "platform/TaskFailure.h"
#include "platform/SystemLocations.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace geminor {

namespace {

constexpr const char* kLogFileName = "Geminor-app.log";
constexpr const char* kLevelTexts[] = {"INFO", "WARNING", "ERROR", "DEBUG"};

// Renames without replacing an existing file, like a file manager's move.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    (void)platform::FileManager::moveItem(from, to);
}

// Adds `entry` to the changes waiting for `queue` and, when none were
// waiting, queues `takeAll` there: the entries that come before it runs go
// with it, for no hand-off of their own.
template <class Entry, class TakeAll>
void enqueuePending(std::mutex& mutex, std::vector<Entry>& pending, Entry entry, platform::SerialQueue& queue,
                    TakeAll takeAll)
{
    bool first = false;
    {
        std::lock_guard lock(mutex);
        first = pending.empty();
        pending.push_back(std::move(entry));
    }
    if (first)
        queue.async(std::move(takeAll));
}

template <class Entry>
std::vector<Entry> takePending(std::mutex& mutex, std::vector<Entry>& pending)
{
    std::vector<Entry> taken;
    std::lock_guard lock(mutex);
    taken.swap(pending);
    return taken;
}

}  // namespace

namespace {
std::atomic<bool> gCreated{false};
}

LogManager& LogManager::shared()
{
    static LogManager* instance = [] {
        auto* created = new LogManager();  // lives for the whole process
        gCreated = true;
        return created;
    }();
    return *instance;
}

LogManager::LogManager()
{
    setupLogFile();
    // A queue's task that throws is caught by the queue; its failure belongs here.
    platform::TaskFailure::setReporter([](const std::string& message) { LogManager::error(message); });
    // The defaults are written off the caller's thread; a failed write can only be reported here.
    platform::UserDefaults::setWriteFailureHandler([](const std::filesystem::path& file, const std::string& reason) {
        LogManager::error("Failed to write user defaults " + file.string() + ": " + reason);
    });
    // Registered for the life of the process; runs on the posting thread.
    platform::NotificationCenter::defaultCenter().addObserver(
        "DebugLoggingChanged", [this](const platform::Notification& notification) {
            auto found = notification.userInfo.find("enabled");
            if (found == notification.userInfo.end())
                return;
            if (const bool* enabled = std::get_if<bool>(&found->second))
                setDebugEnabled(*enabled);
        });
}

void LogManager::info(const std::string& message, std::source_location where) { shared().write(LogLevel::info, message, where); }
void LogManager::warning(const std::string& message, std::source_location where) { shared().write(LogLevel::warning, message, where); }
void LogManager::error(const std::string& message, std::source_location where) { shared().write(LogLevel::error, message, where); }
void LogManager::debug(const std::string& message, std::source_location where) { shared().write(LogLevel::debug, message, where); }

void LogManager::write(LogLevel level, const std::string& message, std::source_location where)
{
    // While debug logging is off a debug line is dropped here, not handed to
    // the logging thread to be dropped there: a scan writes one per file.
    if (level == LogLevel::debug && !debugRequested_.load())
        return;
    enqueuePending(pendingLinesMutex_, pendingLines_, PendingLine{level, message, where, std::nullopt}, logQueue_,
                   [this] { writePending(); });
}

void LogManager::setDebugEnabled(bool enabled)
{
    debugRequested_ = enabled;
    enqueuePending(pendingLinesMutex_, pendingLines_, PendingLine{LogLevel::debug, {}, {}, enabled}, logQueue_,
                   [this] { writePending(); });
}

void LogManager::flush()
{
    logQueue_.sync([this] { writePending(); });
}

std::optional<std::filesystem::path> LogManager::logPath() const
{
    std::lock_guard lock(pathMutex_);
    return logPath_;
}

void LogManager::resetForTesting()
{
    if (!gCreated) {
        shared();  // creation is the launch
        return;
    }
    auto& log = shared();
    log.debugRequested_ = false;
    log.logQueue_.sync([&log] {
        log.writePending();
        log.isDebugEnabled_ = false;
        log.setupLogFile();
    });
    log.uiQueue_.sync([&log] {
        log.applyPendingActivity();
        log.uiEvents_.clear();
        log.unreadErrorCount_ = 0;
    });
}

// --- Text log -----------------------------------------------------------------------

void LogManager::setupLogFile()
{
    auto folder = platform::SystemLocations::logsFolder();
    // The log names the user's files: the folder is the user's alone. One
    // that an earlier version made readable by everyone is ours to restrict.
    // A failure shows as failed writes.
    (void)platform::FileManager::createDirectory(folder.string(), 0700);
    (void)platform::FileManager::restrictFolderToOwner(folder.string());
    {
        std::lock_guard lock(pathMutex_);
        logPath_ = folder / kLogFileName;
    }
    rotateIfNeeded();
    appendToFile(launchHeader(platform::Date::now(), kShortVersion));
}

void LogManager::rotateIfNeeded()
{
    auto path = logPath();
    if (!path)
        return;
    std::error_code error;
    auto size = std::filesystem::file_size(*path, error);
    if (error || size <= maxLogSizeBytes)
        return;
    auto folder = path->parent_path();
    auto stem = path->stem().string();
    auto rotated = [&](std::int64_t n) { return folder / (stem + "." + std::to_string(n) + ".log"); };
    for (auto n = maxRotatedLogs; n >= 1; --n) {
        if (n == maxRotatedLogs)
            std::filesystem::remove(rotated(n), error);
        else
            moveWithoutReplacing(rotated(n), rotated(n + 1));
    }
    moveWithoutReplacing(*path, rotated(1));
}

void LogManager::writePending()
{
    std::string text;
    for (const auto& entry : takePending(pendingLinesMutex_, pendingLines_)) {
        if (entry.debugSwitch) {
            isDebugEnabled_ = *entry.debugSwitch;
            continue;
        }
        if (entry.level == LogLevel::debug && !isDebugEnabled_)
            continue;
        // Each line's time is taken as it is written, as for a line alone.
        text += formatLine(platform::Date::now(), entry.level, entry.message, entry.where, isDebugEnabled_);
    }
    if (!text.empty())
        appendToFile(text);
}

void LogManager::appendToFile(const std::string& text)
{
    auto path = logPath();
    if (!path)
        return;
    // Append, creating the file when it is missing; never replace an existing log.
    platform::FileDescriptor file = platform::openFile(*path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!file.valid())
        return;
    platform::writeAll(file.get(), text);  // a failed line is dropped
}

std::string LogManager::formatTime(platform::Date time)
{
    // Whole milliseconds first: a double near 1.7e9 cannot hold .123 exactly.
    auto totalMillis = std::llround(time.timeIntervalSince1970() * 1000.0);
    auto millis = static_cast<int>(((totalMillis % 1000) + 1000) % 1000);
    std::time_t clock = static_cast<std::time_t>((totalMillis - millis) / 1000);
    std::tm local{};
    ::localtime_r(&clock, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

std::string LogManager::launchHeader(platform::Date start, std::string_view version)
{
    std::time_t clock = static_cast<std::time_t>(std::floor(start.timeIntervalSince1970()));
    std::tm utc{};
    ::gmtime_r(&clock, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string rule(80, '=');
    return "\n" + rule + "\n" + "Geminor Started\n" + "Date: " + date + "\n" + "Version: " +
           (version.empty() ? std::string("unknown") : std::string(version)) + "\n" + rule + "\n";
}

std::string LogManager::formatLine(platform::Date time, LogLevel level, std::string_view message,
                                   const std::source_location& where, bool withSource)
{
    std::string line = "[" + formatTime(time) + "] [" + kLevelTexts[static_cast<int>(level)] + "] ";
    if (withSource)
        line += "[" + platform::lastPathComponent(where.file_name()) + ":" + std::to_string(where.line()) + "] ";
    line += platform::escapeControlCharacters(message);
    line += '\n';
    return line;
}

// --- Activity list --------------------------------------------------------------------

void LogManager::logActivity(UIActivityType type, const std::string& filePath,
                             const std::map<std::string, std::string>& details)
{
    for (auto unlisted : unlistedActivityTypes)
        if (type == unlisted)
            return;
    UILogEvent event{platform::makeUUIDString(), platform::Date::now(), type, filePath,
                     platform::lastPathComponent(filePath), details};
    enqueuePending(pendingActivityMutex_, pendingActivity_,
                   PendingActivity{PendingActivity::Kind::add, std::move(event)}, uiQueue_,
                   [this] { applyPendingActivity(); });
}

void LogManager::clearActivity()
{
    enqueuePending(pendingActivityMutex_, pendingActivity_, PendingActivity{PendingActivity::Kind::clear, {}},
                   uiQueue_, [this] { applyPendingActivity(); });
}

void LogManager::markActivitySeen()
{
    enqueuePending(pendingActivityMutex_, pendingActivity_, PendingActivity{PendingActivity::Kind::markSeen, {}},
                   uiQueue_, [this] { applyPendingActivity(); });
}

void LogManager::applyPendingActivity()
{
    auto changes = takePending(pendingActivityMutex_, pendingActivity_);
    if (changes.empty())
        return;
    // One "UILogUpdated" per change, in order: an entry's carries the entry.
    std::vector<std::optional<UILogEvent>> notifications;
    notifications.reserve(changes.size());
    for (auto& change : changes) {
        switch (change.kind) {
        case PendingActivity::Kind::add: {
            const auto activityType = change.event->activityType;
            if (activityType == UIActivityType::processingFailed || activityType == UIActivityType::accessDenied)
                ++unreadErrorCount_;
            uiEvents_.push_back(*change.event);
            if (uiEvents_.size() > maxActivityEntries)
                uiEvents_.pop_front();
            notifications.push_back(std::move(change.event));
            break;
        }
        case PendingActivity::Kind::clear:
            uiEvents_.clear();
            unreadErrorCount_ = 0;
            notifications.emplace_back();
            break;
        case PendingActivity::Kind::markSeen:
            unreadErrorCount_ = 0;
            notifications.emplace_back();
            break;
        }
    }
    // Posted from here, so that an observer that rereads the list sees these changes.
    platform::MainExecutor::shared().post([notifications = std::move(notifications)] {
        auto& center = platform::NotificationCenter::defaultCenter();
        for (const auto& event : notifications) {
            if (event)
                center.post("UILogUpdated", {}, *event);
            else
                center.post("UILogUpdated");
        }
    });
}

std::vector<UILogEvent> LogManager::activityEvents()
{
    return uiQueue_.sync([this] {
        applyPendingActivity();
        return std::vector<UILogEvent>(uiEvents_.rbegin(), uiEvents_.rend());  // newest first
    });
}

std::int64_t LogManager::unreadErrorCount()
{
    return uiQueue_.sync([this] {
        applyPendingActivity();
        return unreadErrorCount_;
    });
}

}  // namespace geminor
