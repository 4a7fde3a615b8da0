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

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<double>> seconds = std::make_shared<std::atomic<double>>(1'700'000'000.0);
    HelperLogger::Clock function() const
    {
        return [seconds = seconds] { return Date(seconds->load()); };
    }
    void set(double offset) { seconds->store(1'700'000'000.0 + offset); }
};

// The message part of a line: what follows "] [LEVEL] ".
std::string messageOf(const std::string& line)
{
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
    EXPECT_EQ(logger.bufferedMessages().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(logFile(home_)));

    logger.setUpLogFile(home_, kUser, kGroup);
    logger.log("third");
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
    std::time_t whole = 1'700'000'001;
    std::tm local{};
    ::localtime_r(&whole, &local);
    std::strftime(expected, sizeof expected, "[%Y-%m-%d %H:%M:%S.500] [INFO] second", &local);
    EXPECT_EQ(lines.at(1), expected);
}

TEST_F(HelperLoggerTest, AppendsToTheFileOfAnEarlierRun)
{
    std::filesystem::create_directories(std::filesystem::path(logFile(home_)).parent_path());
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
        ASSERT_EQ(::lstat(c.path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, kUser);
        EXPECT_EQ(status.st_gid, kGroup);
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
             std::filesystem::create_directories(home + "/.local");
             std::filesystem::create_directory_symlink(folder_.path(), home + "/.local/state");
         }},
        {"file link", [&](const std::string& home) {
             std::filesystem::create_directories(home + "/.local/state/norvale");
             std::filesystem::create_symlink(target, logFile(home));
         }},
        {"hard link", [&](const std::string& home) {
             std::filesystem::create_directories(home + "/.local/state/norvale");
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
        std::string home = folder_ / ("home" + std::to_string(index++));
        c.plant(home);
        HelperLogger logger(clock_.function());
        logger.log("should go nowhere");
        logger.setUpLogFile(home, kUser, kGroup);
        logger.flush();
        EXPECT_EQ(readFile(target), "precious\n");
        EXPECT_FALSE(std::filesystem::exists(folder_ / "norvale"));
        EXPECT_EQ(readFile(logFile(home)).find("should go nowhere"), std::string::npos);
    }
}

TEST_F(HelperLoggerTest, ControlCharactersCannotForgeLines)
{
    std::filesystem::create_directories(home_);
    HelperLogger logger(clock_.function());
    logger.setUpLogFile(home_, kUser, kGroup);
    logger.log("Initialized for user: /home/x\n[2025-01-01 00:00:00.000] [INFO] forged\t\x1b[31m\x7f");
    logger.flush();
    auto lines = splitLines(readFile(logFile(home_)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]),
              "Initialized for user: /home/x\\n[2025-01-01 00:00:00.000] [INFO] forged\\t\\x1B[31m\\x7F");
}

TEST_F(HelperLoggerTest, WritesAStatisticsLineAtMostOncePerInterval)
{
    // Connections at 0 s, 30 s and 61 s after start write one line (count 3);
    // one at 90 s writes none; one at 125 s writes the next (count 5).
    HelperLogger logger(clock_.function());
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
