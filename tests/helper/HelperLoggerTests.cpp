/*
 * Checks how the helper's log reaches its places: the buffer held before a home is known, the file
 * below that home, and a journal callback for lines about other users. The fixture gives each test
 * a fresh temporary folder and a hand-moved clock, so stamps and rate limits come out the same on
 * each run. A test logs, usually calls setUpLogFile, then calls flush before it reads the file or
 * journal back, since a line may still be queued until then. The ownership checks need the rights
 * of root. A last table covers standardizePath, which needs no logger.
 */
#include "helper/HelperLogger.h"
#include "helper/HelperToolService.h"

#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

using namespace geminor::helper;
using geminor::platform::Date;
using geminor::testing::readFile;
using geminor::testing::splitLines;
using geminor::testing::TempFolder;
using geminor::testing::writeFile;

namespace {

// Ids other than root's 0, so that a file left with the owner of the root test process is told
// apart from one handed to the user.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// A clock the test moves by hand.
struct ManualClock {
    // Shared and atomic: the function given to the logger holds the same number as this struct,
    // and may read it from another thread while the test moves it.
    std::shared_ptr<std::atomic<double>> seconds = std::make_shared<std::atomic<double>>(1'700'000'000.0);
    HelperLogger::Clock function() const
    {
        // The capture copies the shared pointer, not the value, so a later set() shows through
        // functions already handed out, and they stay valid after the ManualClock is gone.
        return [seconds = seconds] { return Date(seconds->load()); };
    }
    // The offset counts from the fixed start, not from the last setting: set(59.9) followed by
    // set(60) moves the clock by 0.1 s.
    void set(double offset) { seconds->store(1'700'000'000.0 + offset); }
};

// The message part of a line: what follows "] [LEVEL] ".
std::string messageOf(const std::string& line)
{
    // The first "] " closes the time stamp and the second closes the level, so a "] " inside the
    // message itself stays in the result. In a line without any "] " the inner find gives npos,
    // npos + 2 wraps to 1, the outer find fails as well, and the line comes back whole.
    auto end = line.find("] ", line.find("] ") + 2);
    return end == std::string::npos ? line : line.substr(end + 2);
}

class HelperLoggerTest : public ::testing::Test {
protected:
    std::string logFile(const std::string& home) const
    {
        return home + "/" + HelperLogger::logFolderUnderHome + "/" + HelperLogger::logFileName;
    }
    std::vector<std::string> messages(const std::string& home) const
    {
        std::vector<std::string> result;
        for (const auto& line : splitLines(readFile(logFile(home))))
            result.push_back(messageOf(line));
        return result;
    }

    // Must stay declared above home_, whose initializer uses it. The fixture only names the home;
    // a test that wants it on disk creates it.
    TempFolder folder_{"geminor-helperlog"};
    std::string home_ = folder_ / "home";
    ManualClock clock_;
};

}  // namespace

TEST_F(HelperLoggerTest, KeepsLinesUntilTheHomeIsKnownThenWritesThemInOrder)
{
    std::filesystem::create_directories(home_);
    HelperLogger logger(clock_.function());
    logger.log("first");
    clock_.set(1.5);
    logger.log("second");
    // Read without a flush: the two lines count as buffered as soon as log() has returned.
    EXPECT_EQ(logger.bufferedMessages().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(logFile(home_)));

    logger.setUpLogFile(home_, kUser, kGroup);
    logger.log("third");
    // No flush comes before this second call, so the first home must win even while its own set-up
    // and "third" may still be waiting.
    logger.setUpLogFile(folder_ / "elsewhere", 0, 0);  // a later home never moves the log
    logger.log("fourth");
    logger.flush();

    EXPECT_EQ(messages(home_), (std::vector<std::string>{"first", "second", "third", "fourth"}));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "elsewhere"));
    EXPECT_TRUE(logger.bufferedMessages().empty());
    EXPECT_EQ(logger.logPath(), logFile(home_));

    // Each line is stamped when it was logged, in local time with milliseconds.
    auto lines = splitLines(readFile(logFile(home_)));
    char expected[64];
    // The clock stood at 1'700'000'000 + 1.5 when "second" was logged: the whole seconds go
    // through localtime_r, and the half second is the literal .500 in the format. One half is
    // exact in a double, so the text cannot be off by a millisecond.
    std::time_t whole = 1'700'000'001;
    std::tm local{};
    ::localtime_r(&whole, &local);
    std::strftime(expected, sizeof expected, "[%Y-%m-%d %H:%M:%S.500] [INFO] second", &local);
    EXPECT_EQ(lines.at(1), expected);
}

TEST_F(HelperLoggerTest, AppendsToTheFileOfAnEarlierRun)
{
    std::filesystem::create_directories(std::filesystem::path(logFile(home_)).parent_path());
    // The file must be handed to kUser before set-up, because the logger does not write to a log
    // that belongs to someone else, as the "file of another user" case further down shows.
    writeFile(logFile(home_), "old line\n");
    ::chown(logFile(home_).c_str(), kUser, kGroup);
    HelperLogger logger(clock_.function());
    logger.log("new");
    logger.setUpLogFile(home_, kUser, kGroup);
    logger.flush();
    auto lines = splitLines(readFile(logFile(home_)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_EQ(messageOf(lines[1]), "new");
}

TEST_F(HelperLoggerTest, TheFileAndItsFoldersBelongToTheUserAlone)
{
    // The helper runs with umask 022: the modes must not depend on it.
    std::filesystem::create_directories(home_);
    // The mask belongs to the whole process, so the old one is kept and put back after the flush,
    // when the folders and the file have been made. Under 022 a plain mkdir with 0777 would give
    // 0755, not the 0700 expected below.
    mode_t umask = ::umask(022);
    HelperLogger logger(clock_.function());
    logger.setUpLogFile(home_, kUser, kGroup);
    logger.log("line");
    logger.flush();
    ::umask(umask);
    struct Case {
        std::string path;
        mode_t mode;
    } cases[] = {
        {home_ + "/.local", 0700},
        {home_ + "/.local/state", 0700},
        {home_ + "/.local/state/norvale", 0700},
        {logFile(home_), 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat status {};
        // lstat looks at the entry itself, so a link standing in for one of the folders would not
        // pass with the mode of its target.
        ASSERT_EQ(::lstat(c.path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, kUser);
        EXPECT_EQ(status.st_gid, kGroup);
        // The mask 07777 drops the file type but keeps the set-ID and sticky bits, so a stray one
        // of those would fail the comparison too.
        EXPECT_EQ(status.st_mode & 07777, c.mode);
    }
}

TEST_F(HelperLoggerTest, NeverWritesThroughLinksTheUserPlanted)
{
    // The user controls everything below the home. Links there must not make
    // root write elsewhere, and a hard link to another file must not be used.
    std::string target = folder_ / "target";
    writeFile(target, "precious\n");
    struct Case {
        const char* what;
        std::function<void(const std::string& home)> plant;
    } cases[] = {
        {"folder link", [&](const std::string& home) {
             // With state pointing at the test's folder, a logger that followed it would create
             // norvale right there, which is what the check for folder_ / "norvale" looks for.
             std::filesystem::create_directories(home + "/.local");
             std::filesystem::create_directory_symlink(folder_.path(), home + "/.local/state");
         }},
        {"file link", [&](const std::string& home) {
             std::filesystem::create_directories(home + "/.local/state/norvale");
             std::filesystem::create_symlink(target, logFile(home));
         }},
        {"hard link", [&](const std::string& home) {
             std::filesystem::create_directories(home + "/.local/state/norvale");
             // A hard link is an ordinary file to lstat and to O_NOFOLLOW, so refusing links by
             // type is not enough to pass this case.
             std::filesystem::create_hard_link(target, logFile(home));
         }},
        {"file of another user", [&](const std::string& home) {
             writeFile(logFile(home), "");
             ::chown(logFile(home).c_str(), 0, 0);
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a home of its own, home0 to home3, so what one case planted cannot decide
        // the result of the next.
        std::string home = folder_ / ("home" + std::to_string(index++));
        c.plant(home);
        HelperLogger logger(clock_.function());
        logger.log("should go nowhere");
        logger.setUpLogFile(home, kUser, kGroup);
        logger.flush();
        EXPECT_EQ(readFile(target), "precious\n");
        EXPECT_FALSE(std::filesystem::exists(folder_ / "norvale"));
        // The only check that counts for the file of another user, which has nothing to do with
        // target: its log must not have taken the line.
        EXPECT_EQ(readFile(logFile(home)).find("should go nowhere"), std::string::npos);
    }
}

TEST_F(HelperLoggerTest, ControlCharactersCannotForgeLines)
{
    std::filesystem::create_directories(home_);
    HelperLogger logger(clock_.function());
    logger.setUpLogFile(home_, kUser, kGroup);
    // The newline would start a second line that looks like a real entry. It has to come out as a
    // backslash and an n, the tab likewise as \t, and the bytes 1b and 7f as \x1B and \x7F, with
    // capital digits.
    logger.log("Initialized for user: /home/x\n[2025-01-01 00:00:00.000] [INFO] forged\t\x1b[31m\x7f");
    logger.flush();
    auto lines = splitLines(readFile(logFile(home_)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]),
              "Initialized for user: /home/x\\n[2025-01-01 00:00:00.000] [INFO] forged\\t\\x1B[31m\\x7F");
}

TEST_F(HelperLoggerTest, AMessageIsCutToAFewKiB)
{
    // A client's text of any size costs the log at most 4 KiB a line.
    std::filesystem::create_directories(home_);
    HelperLogger logger(clock_.function());
    logger.setUpLogFile(home_, kUser, kGroup);
    // The limit counts bytes after escaping, and the ellipsis comes on top of it. With 4094
    // letters and two newlines, the first escape fills bytes 4095 and 4096 and the second is
    // dropped. With 4095 letters and a two-byte é, the é would end at 4097, so it goes entirely
    // and 4095 letters remain before the ellipsis.
    const std::size_t most = HelperLogger::maximumMessageBytes;
    ASSERT_EQ(most, 4096u);
    struct Case {
        std::string what;
        std::string message;
        std::string logged;
    } cases[] = {
        {"at the limit, whole", std::string(most, 'a'), std::string(most, 'a')},
        {"one byte more, cut", std::string(most + 1, 'b'), std::string(most, 'b') + "\u2026"},
        {"16 MiB, cut", std::string(16 << 20, 'c'), std::string(most, 'c') + "\u2026"},
        {"escapes that grow past the limit", std::string(most - 2, 'd') + "\n\n",
         std::string(most - 2, 'd') + "\\n\u2026"},
        {"a character is never split", std::string(most - 1, 'e') + "\u00e9", std::string(most - 1, 'e') + "\u2026"},
    };
    for (const auto& c : cases)
        logger.log(c.message);
    logger.flush();
    auto logged = messages(home_);
    // Fatal, because the loop below pairs lines and cases by index.
    ASSERT_EQ(logged.size(), std::size(cases));
    for (std::size_t i = 0; i < logged.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(logged[i].size(), cases[i].logged.size());
        EXPECT_TRUE(logged[i] == cases[i].logged);  // not printed: kilobytes of one letter
    }
}

TEST_F(HelperLoggerTest, LinesAboutOneUsersRequestsComeAtMostAtItsRate)
{
    // The file is the user's; another user's lines go to the journal. Both
    // get at most 20 lines of a user a minute, the helper's own lines are
    // not counted, and the lines left out are said with the next one written.
    std::filesystem::create_directories(home_);
    std::vector<std::string> journal;
    HelperLogger logger(clock_.function(), 60, [&journal](const std::string& line) { journal.push_back(line); });
    logger.setUpLogFile(home_, kUser, kGroup);
    const int most = HelperLogger::userLinesPerInterval;
    ASSERT_EQ(most, 20);
    ASSERT_EQ(HelperLogger::userLineInterval, 60);
    constexpr uid_t kOther = 61234;
    for (int i = 0; i < most + 5; ++i) {
        clock_.set(i);
        logger.logForUser(kUser, "user line " + std::to_string(i));
        logger.logForUser(kOther, "other line " + std::to_string(i));
        logger.log("own line " + std::to_string(i));
        logger.flush();  // each line is stamped, and counted, when the queue takes it
    }
    // Still inside the minute that began at 0 s, so this is the sixth line left out for kUser;
    // kOther stays at five, hence the different counts in the two notes below.
    clock_.set(59.9);
    logger.logForUser(kUser, "still too soon");
    logger.flush();
    clock_.set(60);  // a minute after the user's first line
    logger.logForUser(kUser, "a minute later");
    logger.logForUser(kOther, "a minute later");
    logger.flush();

    auto file = messages(home_);
    std::vector<std::string> journalled;
    // A journal line arrives with its newline, which is cut off here; splitLines has already done
    // that for the file.
    for (const auto& line : journal)
        journalled.push_back(messageOf(line.substr(0, line.size() - 1)));
    auto count = [](const std::vector<std::string>& lines, const std::string& start) {
        // rfind with position 0 can match only at the very start, which makes it a prefix test
        // that does not search the rest of the line.
        return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(count(file, "user line "), most);
    EXPECT_EQ(count(file, "user line " + std::to_string(most - 1)), 1);
    EXPECT_EQ(count(file, "own line "), most + 5);
    EXPECT_EQ(count(file, "still too soon"), 0);
    EXPECT_EQ(count(journalled, "other line "), most);
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[file.size() - 2],
              "6 more lines about requests of user 65534 were not written (at most 20 every 60 s)");
    EXPECT_EQ(file.back(), "a minute later");
    ASSERT_GE(journalled.size(), 2u);
    EXPECT_EQ(journalled[journalled.size() - 2],
              "5 more lines about requests of user 61234 were not written (at most 20 every 60 s)");
    EXPECT_EQ(journalled.back(), "a minute later");
    EXPECT_EQ(count(file, "other line "), 0);
}

TEST_F(HelperLoggerTest, KeepsAtMostAThousandLinesUntilTheHomeIsKnown)
{
    std::filesystem::create_directories(home_);
    HelperLogger logger(clock_.function());
    const std::size_t most = HelperLogger::maximumBufferedLines;
    ASSERT_EQ(most, 1000u);
    // 1007 lines are offered: 0 to 999 are kept and the last seven are only counted. The file then
    // has 1001 lines, the note about the seven coming last.
    for (std::size_t i = 0; i < most + 7; ++i)
        logger.log("line " + std::to_string(i));
    EXPECT_EQ(logger.bufferedMessages().size(), most);
    logger.setUpLogFile(home_, kUser, kGroup);
    logger.flush();
    auto file = messages(home_);
    ASSERT_EQ(file.size(), most + 1);
    EXPECT_EQ(file[most - 1], "line " + std::to_string(most - 1));
    EXPECT_EQ(file.back(), "7 more lines logged before the log file was known were not kept (at most 1000)");
}

TEST_F(HelperLoggerTest, WritesAStatisticsLineAtMostOncePerInterval)
{
    // Connections at 0 s, 30 s and 61 s after start write one line (count 3);
    // one at 90 s writes none; one at 125 s writes the next (count 5).
    HelperLogger logger(clock_.function());
    // The gaps decide: 61 s after the start is past the interval, 90 s is only 29 s after that
    // line, and 125 s is 64 s after it. The flush in each round lets the logger handle the
    // connection before the clock moves on.
    for (double at : {0.0, 30.0, 61.0, 90.0, 125.0}) {
        clock_.set(at);
        logger.recordConnection();
        logger.flush();
    }
    std::vector<std::string> seen;
    for (const auto& line : logger.bufferedMessages())  // before set-up they are buffered like the rest
        seen.push_back(messageOf(line.substr(0, line.size() - 1)));
    EXPECT_EQ(seen, (std::vector<std::string>{"XPC connections accepted: 3 total",
                                              "XPC connections accepted: 5 total"}));
}

TEST_F(HelperLoggerTest, AnotherUsersLinesGoToTheJournalNeverToTheFile)
{
    std::filesystem::create_directories(home_);
    std::vector<std::string> journal;
    HelperLogger logger(clock_.function(), 60, [&journal](const std::string& line) { journal.push_back(line); });
    logger.log("the helper's own, kept");
    // When this is logged nobody knows yet whose file it will be, so a buffered line has to keep
    // its user until set-up can send it to the file or the journal.
    logger.logForUser(0, "root's, kept");
    logger.logForUser(kUser, "the user's, kept");
    logger.setUpLogFile(home_, kUser, kGroup);
    logger.logForUser(0, "root's, later");
    logger.logForUser(kUser, "the user's, later");
    logger.log("the helper's own, later");
    logger.flush();

    EXPECT_EQ(messages(home_), (std::vector<std::string>{"the helper's own, kept", "the user's, kept",
                                                         "the user's, later", "the helper's own, later"}));
    std::vector<std::string> journalled;
    for (const auto& line : journal)
        journalled.push_back(messageOf(line.substr(0, line.size() - 1)));
    EXPECT_EQ(journalled, (std::vector<std::string>{"root's, kept", "root's, later"}));
}

TEST(StandardizePath, GivesTheFormTheHelperWorksOn)
{
    // In an absolute path ".." removes the component before it, and at the root it just
    // disappears. A relative path keeps its "..", as in "a/../b", and loses only "." and extra
    // slashes; "./" still leaves "." and the empty path stays empty.
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/a//b/./c/", "/a/b/c"},   {"/a/b/../c", "/a/c"},        {"/../a", "/a"},
        {"/", "/"},                 {"//", "/"},                  {"~/file", "~/file"},
        {"a/./b//c", "a/b/c"},      {"../x/./y", "../x/y"},      {"a/../b", "a/../b"},
        {"", ""},                   {"./", "."},                  {"/a/b/..", "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(standardizePath(c.path), c.expected);
    }
}
