#pragma once

#include "platform/Date.h"
#include "platform/SerialQueue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace geminor::helper {

// The helper's own log file. The helper runs as root for whichever user the
// application serves, so it cannot place its file until the first
// initialisation names that user; until then lines are kept in memory. The
// first set-up fixes the file for the life of the process and writes the kept
// lines into it in order. It also counts accepted connections and writes a
// statistics line at most once per `statInterval`.
//
// The file belongs to one user, and the helper serves several: a line about
// another user's request (logForUser) goes to the journal instead, so no user
// reads what another did.
//
// What a client sends can be of any size and come at any rate, so neither
// reaches the file or the journal as it is: a message is cut to
// `maximumMessageBytes`, the lines about one user's requests are at most
// `userLinesPerInterval` per `userLineInterval` seconds (the rest are counted
// and said in one line with that user's next line written), and at most
// `maximumBufferedLines` wait for the file.
//
// Every field is read and changed only on the log queue, so lines are written
// whole and in the order they were logged. log() and recordConnection() may
// be called from any thread and never block.
class HelperLogger {
public:
    using Clock = std::function<platform::Date()>;
    // Takes a whole line (ending with a newline) for the service manager's
    // journal; runs on the log queue.
    using Journal = std::function<void(const std::string&)>;

    // The process's logger, created on first use and never destroyed.
    static HelperLogger& shared();

    // By default the journal is standard error, which the service manager keeps.
    explicit HelperLogger(Clock now = platform::Date::now, double statInterval = 60, Journal journal = nullptr);
    ~HelperLogger();  // runs the lines still queued
    HelperLogger(const HelperLogger&) = delete;
    HelperLogger& operator=(const HelperLogger&) = delete;

    // Queues one line "[yyyy-MM-dd HH:mm:ss.SSS] [level] message", stamped
    // with the time the queue handles it. Control characters in the message
    // are escaped, so text a client sent cannot forge or break lines, and a
    // message longer than `maximumMessageBytes` is cut there, ending in "…".
    void log(std::string_view message, std::string_view level = "INFO");
    // The same for a line about a request of `user`: it goes to the log file
    // only when the file is that user's. A line for another user, or kept
    // until a set-up that places the file for another user, goes to the
    // journal. Beyond the user's rate the line is only counted.
    void logForUser(uid_t user, std::string_view message, std::string_view level = "INFO");
    // Counts one accepted connection.
    void recordConnection();

    // Fixes the log file under `home` for the user `uid`/`gid`, unless it is
    // fixed already, and writes the buffered lines. The folders and the file
    // are created without following symbolic links and belong to that user
    // alone (folders 0700, the file 0600).
    // Runs synchronously on the log queue: every line logged before this call
    // is in the file (or dropped) when it returns.
    void setUpLogFile(const std::string& home, uid_t uid, gid_t gid);

    // Waits until every line queued so far has been handled.
    void flush();

    // For tests and diagnostics (each a synchronous trip over the queue).
    std::optional<std::string> logPath();
    std::vector<std::string> bufferedMessages();

    // The log file's place under a home folder, and its name.
    static constexpr const char* logFolderUnderHome = ".local/state/norvale";
    static constexpr const char* logFileName = "Geminor-helper.log";

    // The bounds of what clients can make the helper write (see above).
    static constexpr std::size_t maximumMessageBytes = 4096;
    static constexpr int userLinesPerInterval = 20;
    static constexpr double userLineInterval = 60;
    static constexpr std::size_t maximumBufferedLines = 1000;

private:
    // A line and the user it concerns (none: the helper's own).
    struct Line {
        std::string text;
        std::optional<uid_t> user;
    };

    // How many lines about one user's requests were written in the current
    // interval, and how many more were only counted.
    struct UserRate {
        platform::Date intervalStart;
        int written = 0;
        std::uint64_t suppressed = 0;
    };

    std::string formatLine(const std::string& message, const std::string& level) const;
    void writeOrBuffer(Line line);
    void appendToLogFile(const std::string& line);
    bool withinUserRate(uid_t user, const std::string& level);

    Clock now_;
    double statInterval_;
    std::optional<std::string> logPath_;
    std::string logHome_;
    uid_t ownerUid_ = 0;
    gid_t ownerGid_ = 0;
    Journal journal_;
    std::vector<Line> bufferedMessages_;
    std::uint64_t droppedWhileBuffering_ = 0;
    std::map<uid_t, UserRate> userRates_;
    std::int64_t connectionCount_ = 0;
    platform::Date lastStatLogTime_;
    // Declared last so it is destroyed first: the tasks it still runs use the
    // fields above.
    platform::SerialQueue logQueue_{"app.norvale.geminor.helper.logging"};
};

}  // namespace geminor::helper
