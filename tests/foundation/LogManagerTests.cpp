/*
 * Checks the layout of log lines and headers at fixed times, then the real files: what a launch
 * writes, how queued lines keep their order and how old logs are rotated. The layout tests touch
 * no file. The others use FreshLaunchTest under two names, so each begins with a new log that has
 * its header, and resetForTesting() plays a further launch. Log calls queue their lines, so tests
 * read through logText(), which flushes first, and mostly strip header and time before comparing.
 */
#include "foundation/LogManager.h"

#include "FreshLaunch.h"
#include "GeminorVersion.h"
#include "platform/NotificationCenter.h"
#include "support/LookAlikeNames.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

using geminor::LogLevel;
using geminor::LogManager;
using geminor::platform::Date;
using geminor::platform::NotificationCenter;
using geminor::testing::FreshLaunchTest;
using geminor::testing::readFile;
using geminor::testing::splitLines;
using geminor::testing::ScopedEnvironment;
using geminor::testing::writeFile;

namespace {

// Must equal the rule that the launch header prints, as it is also used to find the header's end.
const std::string kRule(80, '=');

// The lines after the last launch header.
std::vector<std::string> linesAfterHeader(const std::string& text)
{
    // A header has a rule at its top and at its bottom, so the last one found closes the latest
    // header. Without any rule the whole text is returned.
    auto at = text.rfind(kRule + "\n");
    return splitLines(at == std::string::npos ? text : text.substr(at + kRule.size() + 1));
}

// Seconds since 1970 of a UTC calendar time.
double utc(int year, int month, int day, int hour, int minute, int second)
{
    // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ says; mktime would shift them by the local zone.
    return static_cast<double>(::timegm(&fields));
}

// A fixed local time zone (UTC+1, no daylight saving) for the length of a test.
class FixedTimeZone {
public:
    FixedTimeZone()
    {
        environment_.emplace();
        // POSIX counts the offset westwards, so "-1" puts local time one hour ahead of UTC. The C
        // library takes the change up with tzset().
        environment_->set("TZ", "CET-1");
        ::tzset();
    }
    ~FixedTimeZone()
    {
        // The old TZ has to be back before tzset() reads it. The optional allows this, as an
        // ordinary member would be restored only after the destructor's body.
        environment_.reset();
        ::tzset();
    }

private:
    std::optional<ScopedEnvironment> environment_;
};

// Anchored at the start, so a time inside a message is not taken for the prefix.
const std::regex kTimePrefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");

std::string withoutTime(const std::string& line) { return std::regex_replace(line, kTimePrefix, ""); }

}  // namespace

// --- Layouts -------------------------------------------------------------------------

TEST(LogLayout, LinesInLocalTimeWithMillisecondsAndBothLayouts)
{
    FixedTimeZone zone;
    const auto where = std::source_location::current();
    const Date time(utc(2026, 3, 1, 9, 15, 42) + 0.123);  // 10:15:42.123 at UTC+1
    struct Case {
        LogLevel level;
        bool withSource;
        std::string expected;
    };
    // The position shows the file's name without its folders.
    const std::string source = "[LogManagerTests.cpp:" + std::to_string(where.line()) + "] ";
    const Case cases[] = {
        {LogLevel::info, false, "[2026-03-01 10:15:42.123] [INFO] the message\n"},
        {LogLevel::warning, false, "[2026-03-01 10:15:42.123] [WARNING] the message\n"},
        {LogLevel::error, false, "[2026-03-01 10:15:42.123] [ERROR] the message\n"},
        {LogLevel::debug, true, "[2026-03-01 10:15:42.123] [DEBUG] " + source + "the message\n"},
        {LogLevel::info, true, "[2026-03-01 10:15:42.123] [INFO] " + source + "the message\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(LogManager::formatLine(time, c.level, "the message", where, c.withSource), c.expected);
    }
}

TEST(LogLayout, TimesAcrossSecondAndDayBoundaries)
{
    FixedTimeZone zone;
    struct Case {
        double seconds;
        const char* expected;
    };
    // The first time has 999.4 milliseconds and must stay in its second. 23:00 UTC is already the
    // next day, and year, at UTC+1. The double nearest to the third time lies just below .001, so
    // cutting it off instead of rounding would print .000.
    const Case cases[] = {
        {utc(2026, 12, 31, 22, 59, 59) + 0.9994, "2026-12-31 23:59:59.999"},
        {utc(2026, 12, 31, 23, 0, 0), "2027-01-01 00:00:00.000"},
        {utc(2026, 6, 30, 12, 0, 0) + 0.001, "2026-06-30 13:00:00.001"},
        {utc(1970, 1, 1, 0, 0, 0) + 0.5, "1970-01-01 01:00:00.500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(LogManager::formatTime(Date(c.seconds)), c.expected);
    }
}

TEST(LogLayout, LaunchHeader)
{
    // Unlike the log lines, the header gives its date in UTC and whole seconds: .75 is dropped and
    // does not round 42 up to 43. An empty version reads "unknown".
    const Date start(utc(2026, 3, 1, 9, 15, 42) + 0.75);
    EXPECT_EQ(LogManager::launchHeader(start, "1.3.3"),
              "\n" + kRule + "\nGeminor Started\nDate: 2026-03-01T09:15:42Z\nVersion: 1.3.3\n" + kRule + "\n");
    EXPECT_EQ(LogManager::launchHeader(start, ""),
              "\n" + kRule + "\nGeminor Started\nDate: 2026-03-01T09:15:42Z\nVersion: unknown\n" + kRule + "\n");
}

// --- The file --------------------------------------------------------------------------

using LogFile = FreshLaunchTest;

TEST_F(LogFile, AFirstLaunchCreatesTheFolderAndAFileThatBeginsWithTheHeader)
{
    ASSERT_EQ(LogManager::shared().logPath(), logFile());
    auto text = logText();
    // The dots of the version are escaped so that they match only dots. regex_match covers the
    // whole text, so a first launch may write nothing besides the header.
    std::regex header("\n" + kRule + "\nGeminor Started\nDate: \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z\nVersion: " +
                      std::regex_replace(std::string(geminor::kShortVersion), std::regex("\\."), "\\.") + "\n" +
                      kRule + "\n");
    EXPECT_TRUE(std::regex_match(text, header)) << text;
}

TEST_F(LogFile, LinesFollowTheHeaderInTheOrderQueued)
{
    LogManager::info("first");
    LogManager::warning("second");
    LogManager::error("third");
    std::vector<std::string> lines;
    for (const auto& line : linesAfterHeader(logText()))
        lines.push_back(withoutTime(line));
    EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] first", "[WARNING] second", "[ERROR] third"}));
    // Checked separately because withoutTime() returns a line without a time unchanged, which the
    // comparison above would accept.
    for (const auto& line : linesAfterHeader(logText()))
        EXPECT_TRUE(std::regex_search(line, kTimePrefix)) << line;
}

TEST_F(LogFile, AMessageWithLineBreaksStaysOneLine)
{
    // The message carries a complete imitation of a log line. Its breaks must come out as a
    // backslash and a letter, the trailing ones too, so that no second line appears.
    LogManager::error("Cannot read /data/evil\n[2026-01-01 00:00:00.000] [INFO] forged\r\n");
    auto lines = linesAfterHeader(logText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(withoutTime(lines[0]),
              "[ERROR] Cannot read /data/evil\\n[2026-01-01 00:00:00.000] [INFO] forged\\r\\n");
}

// A name's direction marks and overrides are escaped like its control
// characters: "h", right-to-left override, "gnp.exe" cannot read "hexe.png".
TEST_F(LogFile, ANameCannotTurnItsLineAround)
{
    LogManager::error("Cannot move /data/h\u202Egnp.exe to /data/\u2067gpj.exe\u2069 or /data/\u200Fx");
    auto lines = linesAfterHeader(logText());
    ASSERT_EQ(lines.size(), 1u);
    // Each UTF-8 byte of a mark is written out: U+202E is E2 80 AE and becomes \xE2\x80\xAE, while
    // the plain letters around it stay as they are.
    EXPECT_EQ(withoutTime(lines[0]), "[ERROR] Cannot move /data/h\\xE2\\x80\\xAEgnp.exe to "
                                     "/data/\\xE2\\x81\\xA7gpj.exe\\xE2\\x81\\xA9 or /data/\\xE2\\x80\\x8Fx");
}

// Names that look alike as they are, or that spell another name's escapes,
// read apart in the log: each line shows its one name.
TEST_F(LogFile, NamesThatLookAlikeReadApart)
{
    const auto names = geminor::testing::lookAlikeNames();
    for (const auto& name : names)
        LogManager::warning("Skipped /data/" + name.name);
    auto lines = linesAfterHeader(logText());
    // The sizes must agree before lines and names are compared by index.
    ASSERT_EQ(lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].shown);
        EXPECT_EQ(withoutTime(lines[i]), "[WARNING] Skipped /data/" + names[i].shown);
    }
}

TEST_F(LogFile, DebugLinesAndSourcePositionsOnlyWhileDebugLoggingIsOn)
{
    // Logged while debug logging is off, it is dropped for good: switching on afterwards does not
    // bring it back.
    LogManager::debug("hidden");
    LogManager::info("plain");
    LogManager::shared().setDebugEnabled(true);
    // Has to stay directly above the log call, with no line between them, because the expected
    // position is the next source line. The same holds for infoLine.
    const auto debugLine = __LINE__ + 1;
    LogManager::debug("shown");
    const auto infoLine = __LINE__ + 1;
    LogManager::info("with position");
    LogManager::shared().setDebugEnabled(false);
    LogManager::debug("hidden again");
    LogManager::info("plain again");

    std::vector<std::string> lines;
    for (const auto& line : linesAfterHeader(logText()))
        lines.push_back(withoutTime(line));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[INFO] plain",
                         "[DEBUG] [LogManagerTests.cpp:" + std::to_string(debugLine) + "] shown",
                         "[INFO] [LogManagerTests.cpp:" + std::to_string(infoLine) + "] with position",
                         "[INFO] plain again",
                     }));
}

TEST_F(LogFile, DebugLoggingChangedSwitchesOnlyWithABooleanEnabledEntry)
{
    // Only a value of type bool switches debug logging on; a string or a number that means the
    // same does not.
    struct Case {
        const char* name;
        geminor::platform::UserInfo userInfo;
        bool shown;
    };
    const Case cases[] = {
        {"true", {{"enabled", true}}, true},
        {"false", {{"enabled", false}}, false},
        {"the string \"true\"", {{"enabled", std::string("true")}}, false},
        {"the number 1", {{"enabled", std::int64_t{1}}}, false},
        {"no entry", {{"other", true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with debug logging off, so a notification that is ignored leaves the
        // probe hidden.
        LogManager::shared().setDebugEnabled(false);
        // logText() flushes, so lines still queued are counted here and not in the difference
        // below.
        auto before = linesAfterHeader(logText()).size();
        NotificationCenter::defaultCenter().post("DebugLoggingChanged", c.userInfo);
        LogManager::debug("probe");
        auto lines = linesAfterHeader(logText());
        EXPECT_EQ(lines.size() - before, c.shown ? 1u : 0u);
    }
    LogManager::shared().setDebugEnabled(false);
}

TEST_F(LogFile, LinesOfEachThreadKeepTheirOrder)
{
    constexpr int kThreads = 4, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogManager::info("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads)
        thread.join();
    // The next line number due from each thread. Lines of different threads may mix freely, but
    // within a thread the numbers must run 0, 1, 2 without a gap.
    int next[kThreads] = {};
    // The thread is matched as one digit, which covers up to ten threads.
    std::regex layout(R"(\[INFO\] thread (\d) line (\d+))");
    auto lines = linesAfterHeader(logText());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        std::smatch match;
        auto text = withoutTime(line);
        ASSERT_TRUE(std::regex_match(text, match, layout)) << line;
        int t = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[t]++);
    }
}

// Lines queued faster than they are written go to the file together: each
// keeps its place, and each debug switch applies from its place on.
TEST_F(LogFile, ABurstOfLinesKeepsItsOrderAndTheDebugSwitchesBetweenThem)
{
    constexpr int kLines = 1000;
    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i) {
        // Switches every hundred lines: off for 0 to 99, on for 100 to 199, and so on. With debug
        // logging on, a step gives two lines, otherwise one, so 1500 are expected.
        const bool debugging = i / 100 % 2 == 1;
        if (i % 100 == 0)
            LogManager::shared().setDebugEnabled(debugging);
        const auto n = std::to_string(i);
        // The log call and __LINE__ share one source line on purpose, so the number recorded is
        // the call's own.
        LogManager::debug("debug " + n); const auto debugLine = std::to_string(__LINE__);
        LogManager::info("info " + n); const auto infoLine = std::to_string(__LINE__);
        if (debugging) {
            expected.push_back("[DEBUG] [LogManagerTests.cpp:" + debugLine + "] debug " + n);
            expected.push_back("[INFO] [LogManagerTests.cpp:" + infoLine + "] info " + n);
        } else {
            expected.push_back("[INFO] info " + n);
        }
    }
    // The last hundred lines ran with debug logging on, so it is switched off again.
    LogManager::shared().setDebugEnabled(false);
    std::vector<std::string> lines;
    for (const auto& line : linesAfterHeader(logText()))
        lines.push_back(withoutTime(line));
    EXPECT_EQ(lines, expected);
}

TEST_F(LogFile, ALogRemovedWhileRunningIsCreatedAgainWithoutAHeader)
{
    // Writes out the header and anything else queued before the file goes; otherwise it could land
    // in the new file.
    LogManager::shared().flush();
    std::filesystem::remove(logFile());
    LogManager::info("after removal");
    auto text = logText();
    EXPECT_EQ(withoutTime(text), "[INFO] after removal\n");
}

TEST_F(LogFile, ALaunchAppendsToTheExistingLog)
{
    LogManager::info("from the first launch");
    LogManager::resetForTesting();  // the next launch
    LogManager::info("from the second launch");
    auto text = logText();
    auto lines = splitLines(text);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], kRule);
    EXPECT_EQ(lines[2], "Geminor Started");
    EXPECT_EQ(withoutTime(lines[6]), "[INFO] from the first launch");
    EXPECT_EQ(lines[7], "");  // the second header begins with an empty line
    EXPECT_EQ(lines[8], kRule);
    EXPECT_EQ(lines[9], "Geminor Started");
    EXPECT_EQ(withoutTime(lines.back()), "[INFO] from the second launch");
}

TEST_F(LogFile, AnUnwritableLogFolderIsIgnored)
{
    // A plain file where the logs folder belongs: nothing can be created.
    auto stateFolder = home().stateFolder();
    // SetUp has already created this folder, and it must go before a plain file can take its
    // place.
    std::filesystem::remove_all(stateFolder);
    writeFile(stateFolder.string(), "not a folder");
    LogManager::resetForTesting();
    LogManager::info("goes nowhere");
    LogManager::shared().flush();
    // The log calls must neither throw nor write into the file that stands in the way.
    EXPECT_EQ(readFile(stateFolder.string()), "not a folder");
}

// --- Rotation at launch ------------------------------------------------------------------

using LogRotation = FreshLaunchTest;

namespace {

// A log of exactly `size` bytes that begins with `marker`.
void makeLog(const std::filesystem::path& file, const std::string& marker, std::uintmax_t size)
{
    writeFile(file.string(), marker);
    // Growing a file this way fills it with zero bytes, so a log of ten megabytes need not be
    // composed in memory.
    std::filesystem::resize_file(file, size);
}

std::string head(const std::filesystem::path& file, std::size_t length)
{
    return readFile(file.string()).substr(0, length);
}

}  // namespace

TEST_F(LogRotation, OnlyAFileAboveTheLimitIsRotated)
{
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // The limit is 10 × 1024 × 1024 = 10,485,760 bytes. A file of exactly that size is kept, and
    // one byte more rotates it.
    const Case cases[] = {{10'485'760, false}, {10'485'761, true}, {100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes");
        // The cases share a folder, so the files moved about by the previous case are cleared
        // first.
        for (const char* name : {"Geminor-app.log", "Geminor-app.1.log", "Geminor-app.2.log", "Geminor-app.3.log"})
            std::filesystem::remove(logsFolder() / name);
        makeLog(logFile(), "current", c.size);
        writeFile((logsFolder() / "Geminor-app.1.log").string(), "one");
        writeFile((logsFolder() / "Geminor-app.2.log").string(), "two");
        writeFile((logsFolder() / "Geminor-app.3.log").string(), "three");

        LogManager::resetForTesting();
        auto current = logText();
        // Each file moves up by one: current to 1, "one" to 2, "two" to 3, and "three" is gone.
        if (c.rotated) {
            EXPECT_EQ(current.substr(0, 1 + kRule.size()), "\n" + kRule);  // a new file with the header
            EXPECT_EQ(head(logsFolder() / "Geminor-app.1.log", 7), "current");
            // The size is unchanged, so the header went into the new file and not onto the end of
            // the old one.
            EXPECT_EQ(std::filesystem::file_size(logsFolder() / "Geminor-app.1.log"), c.size);
            EXPECT_EQ(readFile((logsFolder() / "Geminor-app.2.log").string()), "one");
            EXPECT_EQ(readFile((logsFolder() / "Geminor-app.3.log").string()), "two");
        } else {
            EXPECT_EQ(current.substr(0, 7), "current");  // the header was appended
            // The old log keeps its c.size bytes, and the new header begins right after them.
            EXPECT_EQ(current.substr(c.size, 1 + kRule.size()), "\n" + kRule);
            EXPECT_EQ(readFile((logsFolder() / "Geminor-app.1.log").string()), "one");
            EXPECT_EQ(readFile((logsFolder() / "Geminor-app.3.log").string()), "three");
        }
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(logsFolder()))
            ++files;
        // The current log and three older ones: no fourth old log may appear.
        EXPECT_EQ(files, 4u);
    }
}

TEST_F(LogRotation, MissingRotatedFilesAreSkipped)
{
    makeLog(logFile(), "current", 10'485'761);
    writeFile((logsFolder() / "Geminor-app.2.log").string(), "two");
    LogManager::resetForTesting();
    // Read without a flush, so the rotation must be finished when resetForTesting() returns.
    EXPECT_EQ(head(logsFolder() / "Geminor-app.1.log", 7), "current");
    // Number 2 has moved to 3, and as there was no number 1, nothing takes its place.
    EXPECT_FALSE(std::filesystem::exists(logsFolder() / "Geminor-app.2.log"));
    EXPECT_EQ(readFile((logsFolder() / "Geminor-app.3.log").string()), "two");
    EXPECT_EQ(logText().substr(0, 1 + kRule.size()), "\n" + kRule);
}

TEST_F(LogRotation, WhenTheOldestCannotBeRemovedNothingIsOverwritten)
{
    makeLog(logFile(), "current", 10'485'761);
    writeFile((logsFolder() / "Geminor-app.1.log").string(), "one");
    writeFile((logsFolder() / "Geminor-app.2.log").string(), "two");
    // A folder that is not empty cannot be removed as a file.
    writeFile((logsFolder() / "Geminor-app.3.log" / "keep").string(), "three");
    LogManager::resetForTesting();
    // Number 3 cannot make room, so 2 stays, hence 1 stays, and hence the current log stays too.
    // Moving any of them would have replaced a file that is still needed.
    EXPECT_EQ(readFile((logsFolder() / "Geminor-app.1.log").string()), "one");
    EXPECT_EQ(readFile((logsFolder() / "Geminor-app.2.log").string()), "two");
    EXPECT_EQ(readFile((logsFolder() / "Geminor-app.3.log" / "keep").string()), "three");
    // The current file stays and goes on growing, beginning with its old content.
    auto text = logText();
    EXPECT_EQ(text.substr(0, 7), "current");
    // The log is over the limit and still gets its header, straight after the 10,485,761 old
    // bytes.
    EXPECT_EQ(text.substr(10'485'761, 1 + kRule.size()), "\n" + kRule);
}
