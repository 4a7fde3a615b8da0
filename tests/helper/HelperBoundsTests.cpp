// The helper against members who ask too much: requests whose work has no
// end, connections held open to crowd others out,
// floods of connections it refuses. The real daemon runs as root; the
// hostile clients are this test, the probe, or a child that became a member.

#include "HelperDaemon.h"

#include "helper/HelperLogger.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <set>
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
    }, geminor::testing::kPatience);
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
    EXPECT_TRUE(waitUntil([&] { return threadCount(daemon.pid()) <= idle; }, geminor::testing::kPatience))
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
        EXPECT_TRUE(waitUntil([&] { return threadCount(daemon.pid()) <= idle; }, geminor::testing::kPatience))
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
    // Far more than the journal takes lines about in its interval.
    for (int i = 0; i < 500; ++i) {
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
    // Each call names a home of 64 KiB. The member's lines go to the member's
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
    const std::string huge = "/" + std::string(64 << 10, 'h');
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

namespace {

// A request of about `bytes` asking about `count` different paths of equal
// length.
CheckFilesExistRequest manyPaths(std::size_t count, std::size_t bytes)
{
    const std::size_t length = bytes / count - 8 - 1;
    CheckFilesExistRequest request;
    request.paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = "/" + std::to_string(i);
        path.resize(std::max(length, path.size()), 'p');
        request.paths.push_back(std::move(path));
    }
    return request;
}

}  // namespace

TEST(HelperBounds, HugePathListsStayWithinTheHelpersMemoryAndItGivesTheMemoryBack)
{
    HelperDaemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    ASSERT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
    const std::int64_t idle = processKiB(daemon.pid(), "VmRSS");
    ASSERT_GT(idle, 0);

    // Both sides of the most paths one request may hold.
    ASSERT_EQ(maximumRequestElements, 100'000u);
    const std::string tooMany = "Refused: a list in a request holds at most 100000 items";
    auto most = daemon.reply(manyPaths(100'000, 1 << 20));
    EXPECT_TRUE(most.success) << most.errorMessage;
    EXPECT_EQ(most.existence.size(), 100'000u);
    auto oneMore = daemon.reply(manyPaths(100'001, 1 << 20));
    EXPECT_FALSE(oneMore.success);
    EXPECT_EQ(oneMore.errorMessage, tooMany);
    EXPECT_TRUE(oneMore.existence.empty());

    // One user's eight places at once, twice: lists of 16 MiB of short
    // paths (a million of them), refused, then 20,000 paths in 4 MiB each,
    // answered in full.
    struct Case {
        std::size_t count;
        std::size_t bytes;
        bool success;
    } cases[] = {{1'000'000, 16 << 20, false}, {20'000, 4 << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " paths");
        const CheckFilesExistRequest request = manyPaths(c.count, c.bytes);
        std::vector<std::thread> clients;
        std::mutex seen;
        std::vector<FilesExistReply> replies;
        for (int i = 0; i < 8; ++i) {
            clients.emplace_back([&] {
                auto result = daemon.call(request, 120);
                std::lock_guard lock(seen);
                if (result.status == CallStatus::replied)
                    replies.push_back(*result.reply);
            });
        }
        for (auto& client : clients)
            client.join();
        ASSERT_EQ(replies.size(), 8u);
        for (const auto& reply : replies) {
            EXPECT_EQ(reply.success, c.success) << reply.errorMessage;
            EXPECT_EQ(reply.existence.size(), c.success ? c.count : 0);
            EXPECT_EQ(reply.errorMessage, c.success ? "" : tooMany);
        }
    }
    // The most the helper takes, however it is asked (README).
    EXPECT_LE(processKiB(daemon.pid(), "VmHWM"), std::int64_t(700) << 10);
#ifndef __SANITIZE_ADDRESS__
    // What the requests took goes back to the system once they are answered.
    // (The sanitizer's allocator keeps what is freed, by design: a helper
    // built with it cannot show this.)
    EXPECT_TRUE(waitUntil([&] { return processKiB(daemon.pid(), "VmRSS") <= idle + (16 << 10); }, geminor::testing::kPatience))
        << processKiB(daemon.pid(), "VmRSS") << " KiB resident, " << idle << " KiB when idle";
#endif
}

TEST(HelperBounds, RepliesStayWithinTheMemoryTheHelperKeepsForThem)
{
    // With 4 MiB for replies (the default is 512 MiB), of which one user's
    // requests take at most 2 MiB, both sides of the bound in every kind of
    // reply that grows with what it is asked.
    HelperDaemonOptions options;
    options.replyMemoryMiB = 4;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    TempFolder files("geminor-helperreplies");
    const std::string full = " would need more memory than the helper has free for replies (4 MiB for all requests "
                             "at once, 2 MiB for one user's)";
    auto folderOf = [&](const std::string& name, int count) {
        std::string folder = files / name;
        std::filesystem::create_directories(folder);
        for (int i = 0; i < count; ++i)
            writeFile(folder + "/" + std::to_string(i) + std::string(200, 'n'), "");
        return folder;
    };
    std::string few = folderOf("few", 100);
    std::string many = folderOf("many", 10'000);  // 10,000 names of 200 bytes and more
    std::string data = files / "data";
    writeFile(data, std::string(3 << 20, 'd'));

    auto list = daemon.reply(ListDirectoryContentsRequest{few});
    EXPECT_TRUE(list.success) << list.errorMessage;
    EXPECT_EQ(list.names.size(), 100u);
    list = daemon.reply(ListDirectoryContentsRequest{many});
    EXPECT_FALSE(list.success);
    EXPECT_EQ(list.errorMessage, "Cannot list " + many + ": the reply" + full);
    EXPECT_TRUE(list.names.empty());

    auto walk = daemon.reply(EnumerateDirectoryRequest{few, {}});
    EXPECT_TRUE(walk.success) << walk.errorMessage;
    EXPECT_EQ(walk.files.size(), 100u);
    walk = daemon.reply(EnumerateDirectoryRequest{many, {}});
    EXPECT_FALSE(walk.success);
    EXPECT_EQ(walk.errorMessage, "Failed to enumerate " + many + ": the list of files" + full);
    EXPECT_TRUE(walk.files.empty());

    auto read = daemon.reply(ReadFileDataRequest{data, 0, 1 << 20});
    EXPECT_TRUE(read.success) << read.errorMessage;
    EXPECT_EQ(read.data.size(), std::size_t(1) << 20);
    read = daemon.reply(ReadFileDataRequest{data, 0, 3 << 20});
    EXPECT_FALSE(read.success);
    EXPECT_EQ(read.errorMessage, "Cannot read " + data + ": the reply" + full);

    auto exist = daemon.reply(manyPaths(1'000, 100'000));
    EXPECT_TRUE(exist.success) << exist.errorMessage;
    EXPECT_EQ(exist.existence.size(), 1'000u);
    exist = daemon.reply(manyPaths(10'000, 1'000'000));
    EXPECT_FALSE(exist.success);
    EXPECT_EQ(exist.errorMessage, "Failed to check which files exist: the reply" + full);
    // A request whose lists alone would not fit is refused before its work.
    exist = daemon.reply(manyPaths(100'000, 4 << 20));
    EXPECT_FALSE(exist.success);
    EXPECT_EQ(exist.errorMessage, "Refused: this request" + full);

    // Every refusal gave its memory back: the small ones still fit.
    EXPECT_TRUE(daemon.reply(ListDirectoryContentsRequest{few}).success);
    EXPECT_TRUE(daemon.reply(manyPaths(1'000, 100'000)).success);
}

TEST(HelperBounds, AClientThatWaitsForEachReplyHasItsWholeShareForTheNext)
{
    // Each read takes most of one user's 2 MiB while it is built. A client
    // that asks again as soon as it has a reply finds the memory of that
    // reply given back, however the helper's threads are scheduled: the test
    // and the helper share one processor, so the client often runs before
    // the helper's thread has finished with the reply it sent.
    struct OneProcessor {
        cpu_set_t before;
        OneProcessor()
        {
            sched_getaffinity(0, sizeof before, &before);
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        ~OneProcessor() { sched_setaffinity(0, sizeof before, &before); }
    } oneProcessor;  // the helper started below inherits it
    HelperDaemonOptions options;
    options.replyMemoryMiB = 4;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    TempFolder files("geminor-helpernext");
    std::string data = files / "data";
    writeFile(data, std::string(1 << 20, 'd'));
    int refused = 0;
    for (int round = 0; round < 200; ++round) {
        auto read = daemon.reply(ReadFileDataRequest{data, 0, 1 << 20});
        refused += read.success ? 0 : 1;
        ASSERT_TRUE(read.success || read.errorMessage.find("more memory") != std::string::npos) << read.errorMessage;
    }
    EXPECT_EQ(refused, 0);
}

namespace {

// A client of the user `uid` that asks for a reply and takes only its length:
// the helper has built the reply and holds what the socket does not. A child
// process, which makes only plain system calls.
class UnreadReply {
public:
    template <class Request>
    UnreadReply(uid_t uid, const std::string& socket, const Request& request)
    {
        const Bytes body = encodeRequest(request);
        std::uint8_t header[8];
        for (int i = 0; i < 8; ++i)
            header[i] = static_cast<std::uint8_t>(std::uint64_t(body.size()) >> (8 * i));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        int events[2];
        int hold[2];
        if (::pipe(events) != 0 || ::pipe(hold) != 0)
            return;
        waitUntilOtherThreadsSleep();
        child_ = ::fork();
        if (child_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(events[0]);
            ::close(hold[1]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(3);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::_exit(4);
            if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header ||
                ::send(fd, body.data(), body.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body.size()))
                ::_exit(5);
            std::uint8_t length[8];
            if (::recv(fd, length, sizeof length, MSG_WAITALL) != sizeof length)
                ::_exit(6);
            [[maybe_unused]] ssize_t told = ::write(events[1], "r", 1);
            // The helper letting the connection go shows as a hang-up.
            pollfd items[2] = {{fd, POLLRDHUP, 0}, {hold[0], POLLIN, 0}};
            while (::poll(items, 2, -1) < 0) {
            }
            if (items[0].revents != 0)
                told = ::write(events[1], "d", 1);
            char ignored;
            [[maybe_unused]] ssize_t waited = ::read(hold[0], &ignored, 1);  // until the test lets go
            ::_exit(0);
        }
        ::close(events[1]);
        ::close(hold[0]);
        events_ = events[0];
        hold_ = hold[1];
    }

    ~UnreadReply()
    {
        ::close(hold_);
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
        ::close(events_);
    }

    UnreadReply(const UnreadReply&) = delete;
    UnreadReply& operator=(const UnreadReply&) = delete;

    // True once the reply's length has come.
    bool replied() { return next(kPatience) == 'r'; }
    // True once the helper has closed the connection, within `seconds`.
    bool dropped(double seconds) { return next(seconds) == 'd'; }

private:
    char next(double seconds)
    {
        pollfd item{events_, POLLIN, 0};
        char event = 0;
        if (::poll(&item, 1, static_cast<int>(seconds * 1000)) != 1 || ::read(events_, &event, 1) != 1)
            return 0;
        return event;
    }

    pid_t child_ = -1;
    int events_ = -1;
    int hold_ = -1;
};

// The reply to `request` sent as the user `uid` (root from this process,
// anyone else through the probe).
template <class Request>
HelperCallResult<Request> callAsUser(uid_t uid, HelperDaemon& daemon, const Request& request)
{
    return uid == 0 ? daemon.call(request, 120) : callAs(uid, daemon.socket(), request);
}

HelperDaemonOptions withMembers()
{
    HelperDaemonOptions options;
    options.withTestUsers = true;
    options.allowed = {GEMINOR_HELPER_PROBE, thisExecutable()};
    return options;
}

}  // namespace

TEST(HelperBounds, EightWalksOfALargeFolderAtOnceAreAllAnswered)
{
    // With 32 MiB for replies, eight walks at once of a folder of 10,000
    // files, by three users: what the walks and their replies really hold
    // (under 3 MiB each) fits, in all and in each user's part.
    HelperDaemonOptions options = withMembers();
    options.replyMemoryMiB = 32;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    TempFolder files("geminor-helperwalks");
    constexpr std::size_t kFolders = 20;
    constexpr std::size_t kFilesEach = 500;
    for (std::size_t folder = 0; folder < kFolders; ++folder) {
        std::string path = files / ("folder-" + std::to_string(folder));
        std::filesystem::create_directory(path);
        for (std::size_t file = 0; file < kFilesEach; ++file)
            writeFile(path + "/file-" + std::to_string(file), "");
    }

    const uid_t users[] = {0, 0, 0, TestUsers::member, TestUsers::member, TestUsers::member,
                           TestUsers::primaryMember, TestUsers::primaryMember};
    std::mutex seen;
    std::vector<std::string> outcomes;
    std::vector<std::thread> walks;
    for (uid_t uid : users) {
        walks.emplace_back([&, uid] {
            auto result = callAsUser(uid, daemon, EnumerateDirectoryRequest{files.path(), {}});
            std::string outcome = "user " + std::to_string(uid) + ": ";
            if (!result.reply)
                outcome += "no reply (" + result.detail + ")";
            else if (!result.reply->success)
                outcome += result.reply->errorMessage;
            else
                outcome += std::to_string(result.reply->files.size()) + " files";
            std::lock_guard lock(seen);
            outcomes.push_back(std::move(outcome));
        });
    }
    for (auto& walk : walks)
        walk.join();
    ASSERT_EQ(outcomes.size(), std::size(users));
    for (const auto& outcome : outcomes)
        EXPECT_EQ(outcome.substr(outcome.find(": ") + 2), std::to_string(kFolders * kFilesEach) + " files") << outcome;
}

TEST(HelperBounds, WalksOfOneWideFolderAtOnceStopWithinTheMemoryForReplies)
{
    // 4 MiB for replies, and eight walks at once, by three users, of one
    // folder of thousands of entries whose paths are nearly 4 KiB long: 3 to
    // 12 MiB of findings each, all in one folder (a file by its path, a
    // folder waiting to be listed by its name). Each walk stops as soon as
    // its part is spent, whatever the entries are, and the helper's peak
    // stays within the 4 MiB and a fixed allowance (threads, listing
    // buffers, batches).
    [[maybe_unused]] constexpr std::int64_t kAllowanceKiB = 8 << 10;
    struct Case {
        std::string what;
        int entries;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"files", 3'000, [](const std::string& path) { writeFile(path, ""); }},
        {"empty folders", 6'000, [](const std::string& path) { std::filesystem::create_directory(path); }},
    };
    const uid_t users[] = {0, 0, 0, TestUsers::member, TestUsers::member, TestUsers::member,
                           TestUsers::primaryMember, TestUsers::primaryMember};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HelperDaemonOptions options = withMembers();
        options.replyMemoryMiB = 4;
        HelperDaemon daemon(options);
        ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
        ASSERT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
        TempFolder files("geminor-helperwide");
        std::string wide = files.path();
        for (int depth = 0; depth < 18; ++depth)
            wide += "/" + std::string(200, 'd');
        std::filesystem::create_directories(wide);
        for (int i = 0; i < c.entries; ++i) {
            std::string name = std::to_string(i);
            name.resize(240, 'w');
            c.make(wide + "/" + name);
        }
        const std::int64_t before = processKiB(daemon.pid(), "VmHWM");
        ASSERT_GT(before, 0);

        std::mutex seen;
        std::vector<std::string> messages;
        std::vector<std::thread> walks;
        for (uid_t uid : users) {
            walks.emplace_back([&, uid] {
                auto result = callAsUser(uid, daemon, EnumerateDirectoryRequest{wide, {}});
                std::lock_guard lock(seen);
                messages.push_back(result.reply ? result.reply->errorMessage : "no reply: " + result.detail);
            });
        }
        for (auto& walk : walks)
            walk.join();
        ASSERT_EQ(messages.size(), std::size(users));
        for (const auto& message : messages)
            EXPECT_EQ(message, "Failed to enumerate " + wide +
                                   ": the list of files would need more memory than the helper has free for replies "
                                   "(4 MiB for all requests at once, 2 MiB for one user's)");
#ifndef __SANITIZE_ADDRESS__
        // (The sanitizer's allocator keeps what is freed for a while, by
        // design: a helper built with it cannot show this.)
        const std::int64_t peak = processKiB(daemon.pid(), "VmHWM");
        EXPECT_LE(peak - before, (4 << 10) + kAllowanceKiB) << peak << " KiB at the peak, " << before << " before";
#endif
    }
}

TEST(HelperBounds, UnreadRepliesHoldTheirOwnBytesWithinTheirUsersHalfUntilTheirDeadline)
{
    // 66 MiB for replies, so 33 MiB for one user; a reply is let go 10 s
    // after it was ready if its client does not take it.
    HelperDaemonOptions options = withMembers();
    options.replyMemoryMiB = 66;
    options.replyTimeoutSeconds = 10;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    TempFolder files("geminor-helperunread");
    const std::string data = files / "data";
    constexpr std::uint64_t kMost = maximumReadLength;  // 16 MiB
    writeFile(data, std::string(kMost, 'd'));

    // Two members each leave a reply of the most one read gives unread.
    UnreadReply member(TestUsers::member, daemon.socket(), ReadFileDataRequest{data, 0, kMost});
    UnreadReply primary(TestUsers::primaryMember, daemon.socket(), ReadFileDataRequest{data, 0, kMost});
    ASSERT_TRUE(member.replied());
    ASSERT_TRUE(primary.replied());

    // Each holds its 16 MiB: a read as large again (built with its copy to
    // send, 32 MiB) is beyond the member's part, a smaller one is not, and
    // a third user still has room for it.
    const std::string beyondShare = "Cannot read " + data +
                                    ": the reply would need more memory than the helper has free for replies "
                                    "(66 MiB for all requests at once, 33 MiB for one user's)";
    struct Case {
        std::string what;
        uid_t uid;
        std::uint64_t length;
        std::string message;
    } cases[] = {
        {"the member, as much again", TestUsers::member, kMost, beyondShare},
        {"the member, a quarter of it", TestUsers::member, kMost / 4, ""},
        {"root, as much", 0, kMost, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = callAsUser(c.uid, daemon, ReadFileDataRequest{data, 0, c.length});
        ASSERT_TRUE(result.reply) << result.detail;
        EXPECT_EQ(result.reply->errorMessage, c.message);
        EXPECT_EQ(result.reply->success, c.message.empty());
        EXPECT_EQ(result.reply->data.size(), c.message.empty() ? c.length : 0);
    }

    // Their deadline passes: the helper lets both replies go, and the room
    // they held with them.
    EXPECT_TRUE(member.dropped(kPatience));
    EXPECT_TRUE(primary.dropped(kPatience));
    auto again = callAs(TestUsers::member, daemon.socket(), ReadFileDataRequest{data, 0, kMost});
    ASSERT_TRUE(again.reply) << again.detail;
    EXPECT_TRUE(again.reply->success) << again.reply->errorMessage;
}

namespace {

// A chain of `depth` folders, each inside the one before, under the new
// folder `top`, named `name` and their level (so that they come anywhere in
// their folder's listing); each holds the file "file" and `siblings` empty
// folders made before the next. Its paths may be longer than any path the
// system takes whole, so it is made, and removed, one folder at a time by
// descriptors.
class FolderChain {
public:
    FolderChain(std::string top, int depth, std::string name, int siblings)
        : top_(std::move(top)), name_(std::move(name)), siblings_(siblings)
    {
        std::filesystem::create_directory(top_);
        int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string path = top_;
        for (int level = 0; level < depth && fd >= 0; ++level) {
            for (int i = 0; i < siblings_; ++i)
                EXPECT_EQ(::mkdirat(fd, ("s" + std::to_string(i)).c_str(), 0755), 0) << std::strerror(errno);
            const std::string next = nameAt(level);
            EXPECT_EQ(::mkdirat(fd, next.c_str(), 0755), 0) << std::strerror(errno);
            int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            EXPECT_GE(file, 0) << std::strerror(errno);
            ::close(file);
            files_.push_back(path + "/file");
            int below = ::openat(fd, next.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = below;
            path += "/" + next;
        }
        if (fd >= 0)
            ::close(fd);
    }

    // Level by level from the top: each level's folder moves up beside its
    // parent before the parent goes, so nothing is ever deep.
    ~FolderChain()
    {
        int top = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::string first = nameAt(0);
        for (int below = 1;; ++below) {
            int level = ::openat(top, first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (level < 0)
                break;
            ::unlinkat(level, "file", 0);
            for (int i = 0; i < siblings_; ++i)
                ::unlinkat(level, ("s" + std::to_string(i)).c_str(), AT_REMOVEDIR);
            bool deeper = ::renameat(level, nameAt(below).c_str(), top, "next") == 0;
            ::close(level);
            ::unlinkat(top, first.c_str(), AT_REMOVEDIR);
            if (!deeper || ::renameat(top, "next", top, first.c_str()) != 0)
                break;
        }
        ::unlinkat(top, "file", 0);
        for (int i = 0; i < siblings_; ++i)
            ::unlinkat(top, ("s" + std::to_string(i)).c_str(), AT_REMOVEDIR);
        ::close(top);
        std::filesystem::remove(top_);
    }

    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    const std::string& top() const { return top_; }
    // Every file's path, sorted.
    std::vector<std::string> files() const
    {
        auto sorted = files_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    std::string nameAt(int level) const { return name_ + std::to_string(level); }

    std::string top_;
    std::string name_;
    int siblings_;
    std::vector<std::string> files_;
};

std::vector<std::string> sortedPaths(const EnumerateDirectoryReply& reply)
{
    std::vector<std::string> paths;
    for (const auto& file : reply.files)
        paths.push_back(file.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// What a walk answered: "exact" for the whole list, "error: ..." for a
// failure the client is told of, anything else for a wrong answer.
std::string judgeWalk(const HelperCallResult<EnumerateDirectoryRequest>& result,
                      const std::vector<std::string>& expected)
{
    if (result.status == CallStatus::notAuthorised)
        return "refused as if not a member";
    if (!result.reply)
        return "error: no reply (" + result.detail + ")";
    const auto& reply = *result.reply;
    if (!reply.success)
        return "error: " + reply.errorMessage;
    if (!reply.errorMessage.empty() || !reply.unreadableDirectories.empty())
        return std::to_string(reply.files.size()) + " files with " + reply.errorMessage.substr(0, 100) + "...";
    if (sortedPaths(reply) != expected)
        return std::to_string(reply.files.size()) + " files, not the " + std::to_string(expected.size());
    return "exact";
}

}  // namespace

TEST(HelperBounds, AWalkHoldsFewFoldersOpenAndAShortageOfThemIsNeverAWrongAnswer)
{
    // A walk runs on one worker here, which goes down first, through a chain
    // of folders 512 deep with empty folders beside it at every level. With
    // 128 descriptors, a quarter of the depth, it is listed whole; with 40,
    // fewer than one walk may hold, the walk ends saying what the helper
    // lacks. With 96, a member walking it over and over, four walks at once,
    // leaves another member's walks of an ordinary tree the whole list or an
    // error, never a part of it or a refusal, and their own walks too.
    TempFolder files("geminor-helperdescriptors");
    FolderChain chain(files / "chain", 512, "d", 3);
    const std::string tree = files / "tree";
    std::vector<std::string> treeFiles;
    for (int folder = 0; folder < 20; ++folder) {
        std::string path = tree + "/folder-" + std::to_string(folder);
        std::filesystem::create_directories(path);
        for (int file = 0; file < 25; ++file) {
            treeFiles.push_back(path + "/file-" + std::to_string(file));
            writeFile(treeFiles.back(), "");
        }
    }
    std::sort(treeFiles.begin(), treeFiles.end());
    auto helperWithAtMost = [](rlim_t descriptors) {
        HelperDaemonOptions options = withMembers();
        options.descriptorLimit = descriptors;
        options.enumerationWorkers = 1;
        return std::make_unique<HelperDaemon>(options);
    };

    struct Case {
        rlim_t descriptors;
        std::string outcome;
    } cases[] = {
        {128, "exact"},
        {40, "error: Failed to enumerate " + chain.top() + ": the helper ran short of open files (" +
                 std::strerror(EMFILE) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors");
        auto daemon = helperWithAtMost(c.descriptors);
        ASSERT_TRUE(daemon->started()) << daemon->diagnostics();
        EXPECT_EQ(judgeWalk(callAs(TestUsers::member, daemon->socket(), EnumerateDirectoryRequest{chain.top(), {}}),
                            chain.files()),
                  c.outcome);
    }

    auto daemon = helperWithAtMost(96);
    ASSERT_TRUE(daemon->started()) << daemon->diagnostics();
    std::mutex seen;
    std::map<std::string, int> deep;
    std::map<std::string, int> ordinary;
    std::vector<std::thread> walkers;
    for (int i = 0; i < 4; ++i) {
        walkers.emplace_back([&] {
            for (int walk = 0; walk < 4; ++walk) {
                auto outcome = judgeWalk(
                    callAs(TestUsers::member, daemon->socket(), EnumerateDirectoryRequest{chain.top(), {}}),
                    chain.files());
                std::lock_guard lock(seen);
                ++deep[outcome];
            }
        });
    }
    for (int i = 0; i < 2; ++i) {
        walkers.emplace_back([&] {
            for (int walk = 0; walk < 10; ++walk) {
                auto outcome = judgeWalk(
                    callAs(TestUsers::primaryMember, daemon->socket(), EnumerateDirectoryRequest{tree, {}}),
                    treeFiles);
                std::lock_guard lock(seen);
                ++ordinary[outcome];
            }
        });
    }
    for (auto& walker : walkers)
        walker.join();
    for (const auto* outcomes : {&deep, &ordinary}) {
        for (const auto& [outcome, count] : *outcomes)
            EXPECT_TRUE(outcome == "exact" || outcome.rfind("error: ", 0) == 0) << count << " x " << outcome;
    }
    // A member is never taken for an outsider, whatever the helper lacks.
    const std::string journal = daemon->diagnostics();
    EXPECT_EQ(journal.find("not in an allowed group"), std::string::npos) << journal.substr(0, 2000);
}

TEST(HelperBounds, WalksOfADeepChainAtOnceStopWithinTheMemoryForReplies)
{
    // 64 MiB for replies, and eight walks at once, by two members, of a chain
    // 1,500 folders deep of names of 250 bytes, one file at each level: the
    // files' paths grow by a name at every level, 280 MB in all. Each walk
    // stops once its part is spent, and the helper's peak stays within the
    // 64 MiB and the allowance that wide folders have.
    [[maybe_unused]] constexpr std::int64_t kAllowanceKiB = 8 << 10;
    HelperDaemonOptions options = withMembers();
    options.replyMemoryMiB = 64;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    ASSERT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
    TempFolder files("geminor-helperdeep");
    FolderChain chain(files / "chain", 1'500, std::string(246, 'd'), 0);
    const std::int64_t before = processKiB(daemon.pid(), "VmHWM");
    ASSERT_GT(before, 0);

    const uid_t users[] = {TestUsers::member,        TestUsers::member,        TestUsers::member,
                           TestUsers::member,        TestUsers::primaryMember, TestUsers::primaryMember,
                           TestUsers::primaryMember, TestUsers::primaryMember};
    std::mutex seen;
    std::vector<std::string> messages;
    std::vector<std::thread> walks;
    for (uid_t uid : users) {
        walks.emplace_back([&, uid] {
            auto result = callAs(uid, daemon.socket(), EnumerateDirectoryRequest{chain.top(), {}});
            std::lock_guard lock(seen);
            messages.push_back(result.reply ? result.reply->errorMessage : "no reply: " + result.detail);
        });
    }
    for (auto& walk : walks)
        walk.join();
    ASSERT_EQ(messages.size(), std::size(users));
    for (const auto& message : messages)
        EXPECT_EQ(message, "Failed to enumerate " + chain.top() +
                               ": the list of files would need more memory than the helper has free for replies "
                               "(64 MiB for all requests at once, 32 MiB for one user's)");
#ifndef __SANITIZE_ADDRESS__
    // (The sanitizer's allocator keeps what is freed for a while, by
    // design: a helper built with it cannot show this.)
    const std::int64_t peak = processKiB(daemon.pid(), "VmHWM");
    EXPECT_LE(peak - before, (64 << 10) + kAllowanceKiB) << peak << " KiB at the peak, " << before << " before";
#endif
}

TEST(HelperBounds, AHelperOutOfDescriptorsNeitherRefusesAMemberNorSpins)
{
    // The helper started with room for one descriptor more than it holds
    // when idle: a member's connection is accepted, but the lookup of the
    // member's groups has none to open the databases with, which is an error
    // of the helper, not a refusal. While a connection holds that room, the
    // next cannot even be accepted: the helper says so once and waits before
    // trying again. (A new descriptor takes the lowest free number, and the
    // limit bounds the numbers: the room is the free numbers below it.)
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a helper built with the sanitizers opens descriptors of its own (its reports, its "
                    "memory maps) when it chooses, so the room left here would not be the helper's";
#endif
    std::vector<rlim_t> free;
    {
        HelperDaemon daemon(withMembers());
        ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
        quietThreads(daemon);
        std::set<rlim_t> open;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd"))
            open.insert(std::stoul(entry.path().filename().string()));
        for (rlim_t number = 0; free.size() < 2; ++number) {
            if (open.count(number) == 0)
                free.push_back(number);
        }
    }
    HelperDaemonOptions options = withMembers();
    options.descriptorLimit = free[1];
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    auto toldOnce = [&](const std::string& line) {
        if (!waitUntil([&] { return daemon.diagnostics().find(line) != std::string::npos; }))
            return "never told: " + line;
        const std::string journal = daemon.diagnostics();
        std::size_t told = 0;
        for (auto at = journal.find(line); at != std::string::npos; at = journal.find(line, at + 1))
            ++told;
        return told == 1 ? std::string("told once") : "told " + std::to_string(told) + " times: " + line;
    };

    EXPECT_EQ(callAs(TestUsers::member, daemon.socket(), TestHelperConnectionRequest{}).status, CallStatus::noResult);
    EXPECT_EQ(toldOnce("cannot look up user " + std::to_string(TestUsers::member)), "told once");

    // Root's idle connection, served (root needs no lookup), holds the room.
    int holder = connectRaw(daemon.socket());
    ASSERT_GE(holder, 0);
    EXPECT_TRUE(waitUntil([&] {
        return std::filesystem::exists("/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(free[0]));
    }));
    EXPECT_EQ(callHelper(daemon.socket(), TestHelperConnectionRequest{}, 1).status, CallStatus::timedOut);
    EXPECT_EQ(toldOnce("cannot accept a connection for now: " + std::string(std::strerror(EMFILE))), "told once");
    ::close(holder);

    const std::string journal = daemon.diagnostics();
    EXPECT_EQ(journal.find("not in an allowed group"), std::string::npos) << journal;
}
