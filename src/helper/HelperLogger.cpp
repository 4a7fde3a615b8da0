#include "helper/HelperLogger.h"

#include "platform/ControlCharacters.h"
#include "platform/FileIO.h"
#include "protocol/HelperToolProtocol.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::helper {

namespace {

// Opens (creating when missing) the folder `name` inside `parent` without
// following a link; a folder it creates belongs to uid/gid and to them alone
// (the log tells what they did to which files). Invalid on failure.
platform::FileDescriptor openOrCreateFolder(int parent, const char* name, uid_t uid, gid_t gid)
{
    if (::mkdirat(parent, name, 0700) == 0)
        ::fchownat(parent, name, uid, gid, AT_SYMLINK_NOFOLLOW);
    return platform::openAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Opens the log file for appending. Everything below the home is the user's
// to change, so no symbolic link is followed, and an existing file is used
// only when it is a plain file of that user with no other name (a hard link
// to some other file must not receive root's writes). Invalid on failure.
platform::FileDescriptor openLogFile(const std::string& home, uid_t uid, gid_t gid)
{
    platform::FileDescriptor folder = platform::openFile(home, O_RDONLY | O_DIRECTORY);
    if (!folder.valid())
        return folder;
    for (const char* name : {".local", "state", "norvale"}) {
        folder = openOrCreateFolder(folder.get(), name, uid, gid);
        if (!folder.valid())
            return folder;
    }
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    platform::FileDescriptor file =
        platform::openAt(folder.get(), HelperLogger::logFileName, flags | O_CREAT | O_EXCL, 0600);
    if (file.valid()) {
        ::fchown(file.get(), uid, gid);
    } else if (errno == EEXIST) {
        file = platform::openAt(folder.get(), HelperLogger::logFileName, flags);
        auto status = file.valid() ? platform::status(file.get()) : std::nullopt;
        if (file.valid() &&
            (!status || !S_ISREG(status->st_mode) || status->st_nlink != 1 || status->st_uid != uid))
            file = platform::FileDescriptor();
    }
    return file;
}

}  // namespace

HelperLogger& HelperLogger::shared()
{
    static HelperLogger* logger = new HelperLogger();
    return *logger;
}

HelperLogger::HelperLogger(Clock now, double statInterval, Journal journal)
    : now_(std::move(now)), statInterval_(statInterval), journal_(std::move(journal)), lastStatLogTime_(now_())
{
    if (!journal_)
        journal_ = [](const std::string& line) {
            platform::writeAll(STDERR_FILENO, std::string(protocol::helperServiceName) + ": " + line);
        };
}

HelperLogger::~HelperLogger() = default;

std::string HelperLogger::formatLine(const std::string& message, const std::string& level) const
{
    double seconds = now_().timeIntervalSince1970();
    double whole = std::floor(seconds);
    auto time = static_cast<std::time_t>(whole);
    int milliseconds = static_cast<int>((seconds - whole) * 1000);
    std::tm local{};
    ::localtime_r(&time, &local);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds);
    return "[" + std::string(stamp) + "] [" + level + "] " + message + "\n";
}

void HelperLogger::log(std::string_view message, std::string_view level)
{
    logQueue_.async([this, message = platform::quotedExcerpt(message, maximumMessageBytes),
                     level = platform::quotedExcerpt(level, maximumMessageBytes)] {
        writeOrBuffer({formatLine(message, level), std::nullopt});
    });
}

void HelperLogger::logForUser(uid_t user, std::string_view message, std::string_view level)
{
    logQueue_.async([this, user, message = platform::quotedExcerpt(message, maximumMessageBytes),
                     level = platform::quotedExcerpt(level, maximumMessageBytes)] {
        if (withinUserRate(user, level))
            writeOrBuffer({formatLine(message, level), user});
    });
}

// On the log queue. A user's requests come as fast as that user sends them;
// their lines, in the file or the journal, come at most at the user's rate.
bool HelperLogger::withinUserRate(uid_t user, const std::string& level)
{
    platform::Date time = now_();
    if (userRates_.size() > 256) {
        // Users seen long ago are forgotten, so their number stays small.
        std::erase_if(userRates_, [&](const auto& entry) {
            return entry.second.suppressed == 0 &&
                   time.timeIntervalSince(entry.second.intervalStart) >= userLineInterval;
        });
    }
    auto [entry, added] = userRates_.try_emplace(user, UserRate{time});
    UserRate& rate = entry->second;
    if (!added && time.timeIntervalSince(rate.intervalStart) >= userLineInterval) {
        if (rate.suppressed > 0) {
            writeOrBuffer({formatLine(std::to_string(rate.suppressed) + " more lines about requests of user " +
                                          std::to_string(user) + " were not written (at most " +
                                          std::to_string(userLinesPerInterval) + " every " +
                                          std::to_string(static_cast<int>(userLineInterval)) + " s)",
                                      level),
                           user});
        }
        rate = UserRate{time};
    }
    if (rate.written >= userLinesPerInterval) {
        ++rate.suppressed;
        return false;
    }
    ++rate.written;
    return true;
}

void HelperLogger::recordConnection()
{
    logQueue_.async([this] {
        ++connectionCount_;
        platform::Date time = now_();
        if (time.timeIntervalSince(lastStatLogTime_) < statInterval_)
            return;
        writeOrBuffer(
            {formatLine("XPC connections accepted: " + std::to_string(connectionCount_) + " total", "INFO"), {}});
        lastStatLogTime_ = time;
    });
}

void HelperLogger::writeOrBuffer(Line line)
{
    if (!logPath_ && bufferedMessages_.size() >= maximumBufferedLines)
        ++droppedWhileBuffering_;
    else if (!logPath_)
        bufferedMessages_.push_back(std::move(line));
    else if (line.user && *line.user != ownerUid_)
        journal_(line.text);
    else
        appendToLogFile(line.text);
}

void HelperLogger::appendToLogFile(const std::string& line)
{
    if (!logPath_)
        return;
    platform::FileDescriptor file = openLogFile(logHome_, ownerUid_, ownerGid_);
    if (!file.valid())
        return;
    platform::writeAll(file.get(), line);  // a failed line is dropped; the next one tries again
}

void HelperLogger::setUpLogFile(const std::string& home, uid_t uid, gid_t gid)
{
    logQueue_.sync([&] {
        if (logPath_)
            return;  // a later home never moves the log
        logPath_ = home + "/" + logFolderUnderHome + "/" + logFileName;
        logHome_ = home;
        ownerUid_ = uid;
        ownerGid_ = gid;
        std::vector<Line> kept;
        kept.swap(bufferedMessages_);
        for (auto& line : kept)
            writeOrBuffer(std::move(line));
        if (droppedWhileBuffering_ > 0) {
            writeOrBuffer({formatLine(std::to_string(droppedWhileBuffering_) + " more lines logged before the log " +
                                          "file was known were not kept (at most " +
                                          std::to_string(maximumBufferedLines) + ")",
                                      "INFO"),
                           std::nullopt});
            droppedWhileBuffering_ = 0;
        }
    });
}

void HelperLogger::flush()
{
    logQueue_.sync([] {});
}

std::optional<std::string> HelperLogger::logPath()
{
    return logQueue_.sync([this] { return logPath_; });
}

std::vector<std::string> HelperLogger::bufferedMessages()
{
    return logQueue_.sync([this] {
        std::vector<std::string> lines;
        for (const auto& line : bufferedMessages_)
            lines.push_back(line.text);
        return lines;
    });
}

}  // namespace geminor::helper
