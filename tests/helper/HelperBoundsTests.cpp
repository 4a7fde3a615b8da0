// The helper against members who ask too much: requests whose work has no
// end, connections held open to crowd others out,
// floods of connections it refuses. The real daemon runs as root; the
// hostile clients are this test, the probe, or a child that became a member.

#include "HelperDaemon.h"

#include "helper/HelperLogger.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <grp.h>
#include <thread>

using namespace geminor::protocol;
using namespace geminor::testing;
using geminor::platform::HelperTransport::CallStatus;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The helper's threads once it serves nobody (its connection threads end
// just after their reply).
std::size_t quietThreads(const HelperDaemon& daemon)
{
    std::size_t count = threadCount(daemon.pid());
    waitUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::size_t now = threadCount(daemon.pid());
        bool settled = now == count;
        count = now;
        return settled;
    }, 5);
    return count;
}

}  // namespace

TEST(HelperBounds, AnAbsurdSampleCountIsAnsweredAtOnceAndLeavesNoWorkBehind)
{
    HelperDaemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    std::string six = daemon.folder() / "six";
    writeFile(six, "sixsix");
    ASSERT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
    const std::size_t idle = quietThreads(daemon);

    struct Case {
        std::string what;
        std::int64_t samples;
        bool success;
        std::string message;
    } cases[] = {
        {"2^62", std::int64_t(1) << 62, false,
         "Refused: a sampled hash takes at most 1024 samples, not 4611686018427387904"},
        {"the largest count", INT64_MAX, false,
         "Refused: a sampled hash takes at most 1024 samples, not 9223372036854775807"},
        {"one above the most", 1025, false, "Refused: a sampled hash takes at most 1024 samples, not 1025"},
        {"the most", 1024, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = daemon.call(GenerateContentHashRequest{six, 6, c.samples}, 5);
        ASSERT_EQ(result.status, CallStatus::replied) << result.detail;
        EXPECT_EQ(result.reply->success, c.success);
        EXPECT_EQ(result.reply->errorMessage, c.message);
    }

    // As many such requests as the helper has places, at once: each is
    // answered, root is still served, and no thread stays busy afterwards.
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back([&] {
            auto result = daemon.call(GenerateContentHashRequest{six, 6, std::int64_t(1) << 62}, 10);
            if (result.status == CallStatus::replied)
                ++answered;
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(answered.load(), 32);
    auto ping = daemon.call(TestHelperConnectionRequest{}, 5);
    EXPECT_EQ(ping.status, CallStatus::replied) << ping.detail;
    EXPECT_TRUE(waitUntil([&] { return threadCount(daemon.pid()) <= idle; }, 5))
        << threadCount(daemon.pid()) << " threads, " << idle << " when idle";
}

TEST(HelperBounds, LongWorkStopsAtItsDeadlineAndWhenItsClientLeaves)
{
    TempFolder files("geminor-helperwork");
    // Hashing 64 GiB takes far longer than anything below waits.
    std::string huge = sparseFile(files / "huge", off_t(64) << 30);

    // A deadline of one second: the work stops there and says so.
    {
        HelperDaemonOptions options;
        options.workTimeoutSeconds = 1;
        HelperDaemon daemon(options);
        ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
        struct Case {
            std::string what;
            std::function<DigestReply()> request;
            std::string message;
        } cases[] = {
            {"MD5", [&] { return daemon.reply(CalculateFullMD5Request{huge}); },
             "Failed to calculate MD5 for: " + huge + ": stopped, the request ran out of time or its client went away"},
            {"SHA-256", [&] { return daemon.reply(CalculateFullSHA256Request{huge}); },
             "Failed to calculate SHA-256 for: " + huge +
                 ": stopped, the request ran out of time or its client went away"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto start = Clock::now();
            DigestReply answer = c.request();
            EXPECT_LT(secondsSince(start), 15);
            EXPECT_FALSE(answer.success);
            EXPECT_EQ(answer.errorMessage, c.message);
        }
    }

    // The default deadline is minutes away; a client that gives up ends the
    // work as soon as the helper sees it gone.
    HelperDaemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    ASSERT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
    const std::size_t idle = quietThreads(daemon);
    struct Leaving {
        std::string what;
        std::function<CallStatus()> request;
    } leaving[] = {
        {"MD5", [&] { return daemon.call(CalculateFullMD5Request{huge}, 0.5).status; }},
        {"SHA-256", [&] { return daemon.call(CalculateFullSHA256Request{huge}, 0.5).status; }},
    };
    for (const auto& c : leaving) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.request(), CallStatus::timedOut);
        EXPECT_TRUE(waitUntil([&] { return threadCount(daemon.pid()) <= idle; }, 10))
            << threadCount(daemon.pid()) << " threads, " << idle << " when idle";
    }
}

TEST(HelperBounds, OneUsersIdleConnectionsLeaveRoomForEveryoneElse)
{
    HelperDaemonOptions options;
    options.withTestUsers = true;
    options.allowed = {GEMINOR_HELPER_PROBE, thisExecutable()};
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();

    // A member opens more connections than the helper serves in all, sends
    // nothing on them and keeps them open.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, daemon.socket().c_str(), sizeof address.sun_path - 1);
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    waitUntilOtherThreadsSleep();
    pid_t hostile = ::fork();
    if (hostile == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(TestUsers::member, TestUsers::member, TestUsers::member) != 0 ||
            ::setresuid(TestUsers::member, TestUsers::member, TestUsers::member) != 0)
            ::_exit(3);
        int opened = 0;
        for (int i = 0; i < 40; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                ++opened;
        }
        char count = static_cast<char>(opened);
        [[maybe_unused]] ssize_t told = ::write(ready[1], &count, 1);
        char ignored;
        [[maybe_unused]] ssize_t waited = ::read(hold[0], &ignored, 1);  // until the test closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    EXPECT_EQ(opened, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Root and another member are served at once, not after the idle ones
    // time out.
    auto start = Clock::now();
    auto ping = daemon.call(TestHelperConnectionRequest{}, 5);
    EXPECT_EQ(ping.status, CallStatus::replied) << ping.detail;
    auto [status, output] =
        captureProgram(asUser(TestUsers::primaryMember, {GEMINOR_HELPER_PROBE, daemon.socket(), "ping"}));
    EXPECT_EQ(output, "replied 1\nHelper tool is responding correctly\n");
    EXPECT_LT(secondsSince(start), 10);

    ::close(hold[1]);
    ::close(ready[0]);
    ::waitpid(hostile, nullptr, 0);
}

TEST(HelperBounds, AFloodOfRefusedConnectionsWritesABoundedJournal)
{
    // Only the probe is allowed: every connection of this test is refused.
    HelperDaemonOptions options;
    options.allowed = {GEMINOR_HELPER_PROBE};
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    for (int i = 0; i < 3000; ++i) {
        int fd = connectRaw(daemon.socket());
        ASSERT_GE(fd, 0);
        char refusal[8];
        [[maybe_unused]] ssize_t got = ::recv(fd, refusal, sizeof refusal, 0);
        ::close(fd);
    }
    EXPECT_EQ(daemon.terminate(), 0);

    std::size_t refusals = 0;
    bool summarised = false;
    for (const auto& line : splitLines(daemon.diagnostics())) {
        if (line.find("refused a connection") != std::string::npos)
            ++refusals;
        if (line.find("more lines about connections were not written") != std::string::npos)
            summarised = true;
    }
    EXPECT_GT(refusals, 0u);
    EXPECT_LE(refusals, 60u) << daemon.diagnostics().substr(0, 2000);
    EXPECT_TRUE(summarised) << daemon.diagnostics().substr(0, 2000);
}

TEST(HelperBounds, AFloodOfInitialisationsWithHugeHomesLeavesTheLogAndTheJournalSmall)
{
    // Each call names a home of 1 MiB. The member's lines go to the member's
    // log, root's to the journal (the log is the member's); each gets at
    // most 20 lines a minute of at most 4 KiB, whatever the flood.
    using geminor::helper::HelperLogger;
    TempFolder homes("geminor-homes");
    std::string memberHome = homes / "member";
    std::filesystem::create_directories(memberHome);
    HelperDaemonOptions options;
    options.withTestUsers = true;
    options.allowed = {GEMINOR_HELPER_PROBE, thisExecutable()};
    options.userHomes = {{TestUsers::member, memberHome}, {0, (homes / "root").string()}};
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    auto first = callAs(TestUsers::member, daemon.socket(), InitializeHelperForUserRequest{"/first"});
    ASSERT_TRUE(first.reply && first.reply->success) << first.detail;

    constexpr int kCalls = 100;
    const std::string huge = "/" + std::string(1 << 20, 'h');
    auto start = Clock::now();
    waitUntilOtherThreadsSleep();
    pid_t member = ::fork();
    if (member == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(TestUsers::member, TestUsers::member, TestUsers::member) != 0 ||
            ::setresuid(TestUsers::member, TestUsers::member, TestUsers::member) != 0)
            ::_exit(3);
        int answered = 0;
        for (int i = 0; i < kCalls; ++i) {
            auto result = callHelper(daemon.socket(), InitializeHelperForUserRequest{huge}, 30);
            answered += result.reply && result.reply->success ? 1 : 0;
        }
        ::_exit(answered == kCalls ? 0 : 1);
    }
    int answered = 0;
    for (int i = 0; i < kCalls; ++i)
        answered += daemon.reply(InitializeHelperForUserRequest{huge}).success ? 1 : 0;
    int status = 0;
    ::waitpid(member, &status, 0);
    double seconds = secondsSince(start);
    EXPECT_EQ(answered, kCalls);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(daemon.terminate(), 0);

    // The flood may straddle the start of a new minute or more.
    const auto lines = static_cast<std::size_t>(HelperLogger::userLinesPerInterval) *
                       (static_cast<std::size_t>(seconds / HelperLogger::userLineInterval) + 2);
    const std::size_t longestLine = HelperLogger::maximumMessageBytes + 100;
    struct Place {
        std::string what;
        std::string text;
    } places[] = {
        {"the member's log",
         readFile(memberHome + "/" + HelperLogger::logFolderUnderHome + "/" + HelperLogger::logFileName)},
        {"the journal", daemon.diagnostics()},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.what);
        std::size_t initialised = 0;
        std::size_t cut = 0;
        std::size_t longest = 0;
        for (const auto& line : splitLines(place.text)) {
            longest = std::max(longest, line.size());
            if (line.find("Initialized for user: /hhh") == std::string::npos)
                continue;
            ++initialised;
            if (line.size() > 4000 && line.find("\u2026") == line.size() - 3)
                ++cut;
        }
        EXPECT_LE(longest, longestLine);
        EXPECT_GE(initialised, 1u);
        EXPECT_EQ(cut, initialised);
        EXPECT_LE(initialised, lines);
        EXPECT_LE(place.text.size(), (lines + 10) * longestLine);
    }
}
