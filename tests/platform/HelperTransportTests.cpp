/*
 * Runs real calls from HelperTransport::call to a HelperListener over a Unix socket in a temporary
 * folder, and checks the status, the reply and what the handler saw. Both ends live in the test
 * process, so handlers run on other threads while the test body waits, and counters they share are
 * atomic or under a mutex. Clients that must misbehave use a raw socket and write the frame by
 * hand: an eight-byte length, then the body. One test forks a server that runs as another user.
 * The fixture keeps the listener until TearDown unless a test ends it sooner.
 */
#include "platform/HelperTransport.h"
#include "support/TestFiles.h"
#include "support/QuietThreads.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace geminor::platform;
using CallStatus = HelperTransport::CallStatus;
namespace fs = std::filesystem;

namespace {

class HelperTransportTest : public ::testing::Test {
protected:
    void TearDown() override { listener_.reset(); }

    // A listener that lets every peer in and answers with `handler`.
    void listen(HelperListener::RequestHandler handler, HelperListener::PeerCheck check = nullptr,
                HelperListener::RefusalHandler refused = nullptr, HelperListener::Options options = {})
    {
        // None of the tests that listen make the run folder beforehand, so bind has to create it
        // along with the socket.
        listener_ = HelperListener::bind(socket_, 0666);
        if (!check)
            check = [](const PeerCredentials&) { return true; };
        listener_->start(std::move(check), std::move(handler), std::move(refused), options);
    }

    // Returns the request untouched, so a test can compare the two byte for byte. An empty request
    // gives an empty reply, which is still a reply; only nullopt closes the connection without
    // one.
    static HelperListener::RequestHandler echo()
    {
        return [](const PeerCredentials&, std::vector<std::uint8_t> request) { return request; };
    }

    // The order of these members matters: socket_ is built from folder_, and destruction runs
    // backwards, so the folder outlives a listener whose socket lies in it.
    geminor::testing::TempFolder folder_{"geminor-transport"};
    fs::path socket_ = folder_ / "run" / "helper.sock";
    std::unique_ptr<HelperListener> listener_;
};

// A plain connected (or bound) Unix socket, for clients that misbehave.
int rawSocket(const fs::path& path, bool bindInstead = false)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // A bound socket that never listens leaves just the file behind. A connect succeeds as soon as
    // the connection is in the listener's backlog, so a valid descriptor does not mean that anyone
    // has accepted it yet.
    int done = bindInstead ? ::bind(fd, generic, sizeof address) : ::connect(fd, generic, sizeof address);
    if (done != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::uint8_t> bytes(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    // The first term repeats every 256 bytes; the second adds one for each 512, so a block that
    // arrives in the wrong place shows up. Byte 1 is 7, byte 37 is 259 cut to 3, and byte 512 is 1
    // where byte 0 is 0.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    return data;
}

}  // namespace

TEST_F(HelperTransportTest, RequestsAndRepliesArriveWhole)
{
    listen(echo());
    // Zero bytes is a frame with no body. Five MiB is more than a socket usually buffers, so both
    // ends have to carry on after partial reads and writes.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(5 << 20)}) {
        SCOPED_TRACE(size);
        auto request = bytes(size);
        auto result = HelperTransport::call(socket_, request, 10);
        ASSERT_EQ(result.status, CallStatus::replied) << result.detail;
        EXPECT_EQ(result.reply, request);
    }
}

TEST_F(HelperTransportTest, CallsThatGetNoAnswerSayWhy)
{
    // No socket at all, and a socket file nobody listens on any more.
    auto missing = HelperTransport::call(folder_ / "nothing.sock", {1}, 5);
    EXPECT_EQ(missing.status, CallStatus::cannotConnect);
    EXPECT_NE(missing.detail.find("nothing.sock"), std::string::npos);

    // Closing a bound socket does not remove its file, so the path exists but connecting to it is
    // refused.
    fs::path stale = folder_ / "stale.sock";
    int bound = rawSocket(stale, true);
    ASSERT_GE(bound, 0);
    ::close(bound);
    auto refused = HelperTransport::call(stale, {1}, 5);
    EXPECT_EQ(refused.status, CallStatus::cannotConnect) << refused.detail;

    // Holds the second request's handler until its caller has given up. It is atomic because the
    // handler reads it on another thread.
    std::atomic<bool> release{false};
    // The first byte picks the outcome: {0} ends without a reply and {1} waits for release.
    listen([&](const PeerCredentials&, std::vector<std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
        if (request == std::vector<std::uint8_t>{0})
            return std::nullopt;  // closes without a reply
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return request;
    });
    auto none = HelperTransport::call(socket_, {0}, 5);
    EXPECT_EQ(none.status, CallStatus::noResult);

    auto late = HelperTransport::call(socket_, {1}, 0.2);
    EXPECT_EQ(late.status, CallStatus::timedOut);
    EXPECT_TRUE(late.reply.empty());
    // The handler loops until it sees this, so it has to be set before the listener is torn down.
    release = true;
    listener_.reset();  // before `release` goes away
}

TEST_F(HelperTransportTest, ARefusedPeerIsNeverServed)
{
    std::atomic<int> served{0};
    std::atomic<int> refusals{0};
    // Written by the refusal handler under the mutex; the checks below read it without the lock
    // and rely on stop() having come first.
    PeerCredentials seen;
    std::mutex mutex;
    listen(
        [&](const PeerCredentials&, std::vector<std::uint8_t> request) {
            ++served;
            return request;
        },
        [](const PeerCredentials&) { return false; },
        [&](const PeerCredentials& peer) {
            std::lock_guard lock(mutex);
            seen = peer;
            ++refusals;
        });
    // The refusal reaches the client whether its request was through or
    // still being sent (larger than the socket's buffers) when it came.
    for (std::size_t size : {std::size_t(0), std::size_t(100), std::size_t(8) << 20}) {
        SCOPED_TRACE(size);
        auto result = HelperTransport::call(socket_, bytes(size), 5);
        EXPECT_EQ(result.status, CallStatus::notAuthorised) << result.detail;
        EXPECT_TRUE(result.reply.empty());
    }
    listener_->stop();
    EXPECT_EQ(served.load(), 0);
    // One refusal for each of the three sizes.
    EXPECT_EQ(refusals.load(), 3);
    // Client and listener share one process, so the peer's credentials must be the test's own.
    EXPECT_EQ(seen.pid, ::getpid());
    EXPECT_EQ(seen.uid, ::getuid());
    EXPECT_EQ(seen.executable, fs::read_symlink("/proc/self/exe"));
}

TEST_F(HelperTransportTest, ConnectionsAreServedAtTheSameTime)
{
    // Each handler waits until both are inside: only concurrent service lets
    // either return before the deadline.
    std::mutex mutex;
    std::condition_variable changed;
    // Never lowered. If connections were served one after the other, the first handler would wait
    // alone, run out of patience and return nullopt, and its call would end as noResult instead of
    // replied.
    int inside = 0;
    listen([&](const PeerCredentials&, std::vector<std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::duration<double>(geminor::testing::kPatience),
                              [&] { return inside >= 2; }))
            return std::nullopt;
        return request;
    });
    HelperTransport::CallResult first;
    // The calls get twice the handler's patience, so a handler that gives up is seen as such and
    // not as a client time-out. The result is read only after the join.
    std::thread other([&] { first = HelperTransport::call(socket_, {1}, 2 * geminor::testing::kPatience); });
    auto second = HelperTransport::call(socket_, {2}, 2 * geminor::testing::kPatience);
    other.join();
    EXPECT_EQ(first.status, CallStatus::replied);
    EXPECT_EQ(second.status, CallStatus::replied);
}

TEST_F(HelperTransportTest, SilentAndOversizedRequestsEndTheConnection)
{
    std::atomic<int> served{0};
    HelperListener::Options options;
    options.requestTimeoutSeconds = 0.2;
    listen(
        [&](const PeerCredentials&, std::vector<std::uint8_t> request) {
            ++served;
            return request;
        },
        nullptr, nullptr, options);

    // A client that connects and says nothing is dropped after the request
    // time-out; one that announces more than the limit is dropped at once.
    for (bool oversized : {false, true}) {
        SCOPED_TRACE(oversized);
        int fd = rawSocket(socket_);
        ASSERT_GE(fd, 0);
        if (oversized) {
            // The length goes lowest byte first, so 0x10 in the last place announces 2^60 bytes.
            // No body follows; the length alone must end the connection.
            std::uint8_t header[8] = {0, 0, 0, 0, 0, 0, 0, 0x10};
            ASSERT_EQ(::write(fd, header, 8), 8);
        }
        char byte;
        // Blocks until the listener acts. Zero means end of stream, whereas a reply would have
        // given one byte.
        EXPECT_EQ(::read(fd, &byte, 1), 0);  // closed by the listener
        ::close(fd);
    }
    EXPECT_EQ(served.load(), 0);
}

TEST_F(HelperTransportTest, LargeRequestsAreHeldOnlyAsFarAsTheirRoomGoes)
{
    // Room for 1 MiB of requests longer than 64 KiB. The first request's
    // handler waits for a second one inside (a second of patience): two
    // requests of 400 KiB meet there, two of 600 KiB never do, and a small
    // one is served beside a large one that holds the room.
    HelperListener::Options options;
    options.maximumRequestBytesHeld = 1 << 20;
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    listen(
        [&](const PeerCredentials&, std::vector<std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
            std::unique_lock lock(mutex);
            // Counts the handlers inside under the lock and keeps the highest number seen, which
            // is what each case is judged by.
            most = std::max(most, ++inside);
            changed.notify_all();
            // Only a large request waits for company. A small one passes straight through, and its
            // arrival wakes the large one that is waiting.
            if (request.size() > HelperListener::Options::smallRequestBytes)
                changed.wait_for(lock, std::chrono::seconds(1), [&] { return inside >= 2; });
            --inside;
            // One byte is enough of an answer, so the replies stay small whatever the size of the
            // request. For 400 KiB it is 409600 >> 16, which is 6.
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(request.size() >> 16)};
        },
        nullptr, nullptr, options);
    // The room is 1024 KiB. Two of 400 KiB need 800 and fit; two of 600 KiB need 1200, so the
    // second is held back until the first handler has waited out its second and left. Both calls
    // are still answered, and only the highest count differs.
    struct Case {
        const char* what;
        std::size_t first;
        std::size_t second;
        int most;
    } cases[] = {
        {"two that fit together", 400 << 10, 400 << 10, 2},
        {"two that do not", 600 << 10, 600 << 10, 1},
        {"a small one beside a large one", 900 << 10, 10 << 10, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        most = 0;
        HelperTransport::CallResult first;
        std::thread other([&] { first = HelperTransport::call(socket_, bytes(c.first), geminor::testing::kPatience); });
        {
            std::unique_lock lock(mutex);
            // The second call must start while the first request is inside its handler. Without
            // this wait the two could arrive in either order, and the small request might be gone
            // before the large one came.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::duration<double>(geminor::testing::kPatience),
                                         [&] { return inside == 1; }));
        }
        auto second = HelperTransport::call(socket_, bytes(c.second), geminor::testing::kPatience);
        other.join();
        EXPECT_EQ(first.status, CallStatus::replied) << first.detail;
        EXPECT_EQ(second.status, CallStatus::replied) << second.detail;
        EXPECT_EQ(most, c.most);
    }
}

TEST_F(HelperTransportTest, IdleConnectionsBeyondTheCapWaitAndTheListenerServesOn)
{
    HelperListener::Options options;
    options.maximumConnections = 3;
    // Long enough that the idle clients still hold their slots when the
    // fourth call is made, however slow the machine.
    options.requestTimeoutSeconds = 2;
    listen(echo(), nullptr, nullptr, options);

    // Twice the cap of clients that connect and say nothing: the first three
    // hold every slot until their time runs out, the rest wait in the backlog
    // and then get theirs.
    std::vector<int> idle;
    // Connecting needs only a place in the backlog, so all six succeed although three at most are
    // being served.
    for (int i = 0; i < 6; ++i) {
        idle.push_back(rawSocket(socket_));
        ASSERT_GE(idle.back(), 0);
    }
    // Gives up after 0.2 seconds, long before the first idle client's two seconds are over.
    auto blocked = HelperTransport::call(socket_, bytes(10), 0.2);
    EXPECT_EQ(blocked.status, CallStatus::timedOut) << "a fourth connection was served beside three idle ones";
    // Two rounds of three idle clients lie ahead in the line, about two seconds each, so the
    // answer comes after roughly four seconds and the call allows ten.
    auto served = HelperTransport::call(socket_, bytes(10), 10);
    EXPECT_EQ(served.status, CallStatus::replied) << served.detail;
    for (int fd : idle)
        ::close(fd);
}

TEST_F(HelperTransportTest, OneUsersConnectionsBeyondItsShareWaitAndBeyondThatAreClosed)
{
    std::mutex mutex;
    std::vector<std::string> reports;
    HelperListener::Options options;
    // Four slots in all but one per user: three slots are still free when the second connection
    // has to wait, so it is the user's share that holds it back.
    options.maximumConnections = 4;
    options.maximumConnectionsPerUser = 1;
    options.maximumWaitingPerUser = 1;
    // Called from the listener's side while the test body reads the list, hence the lock here and
    // around each read.
    options.report = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        reports.push_back(text);
    };
    listen(echo(), nullptr, nullptr, options);

    // The first is served (and sends nothing yet), the second waits its
    // turn, the third finds the user's line full and is closed at once.
    int served = rawSocket(socket_);
    int waiting = rawSocket(socket_);
    int closed = rawSocket(socket_);
    ASSERT_GE(served, 0);
    ASSERT_GE(waiting, 0);
    ASSERT_GE(closed, 0);
    char byte;
    EXPECT_EQ(::read(closed, &byte, 1), 0);
    ::close(closed);
    // The client can see the close before the report has been stored, so the report is waited for
    // and not expected at once.
    ASSERT_TRUE(geminor::testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return !reports.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("closed a connection of user " + std::to_string(::getuid())), std::string::npos)
            << reports[0];
    }

    // The waiting one is served as soon as the user's first has ended.
    std::vector<std::uint8_t> request = {1, 0, 0, 0, 0, 0, 0, 0, 42};
    // Written first on purpose: the request lies in the socket's buffer until its connection gets
    // its turn.
    ASSERT_EQ(::write(waiting, request.data(), request.size()), 9);
    ASSERT_EQ(::write(served, request.data(), request.size()), 9);
    // The served one comes first, since the waiting one gets no answer until that connection has
    // ended.
    for (int fd : {served, waiting}) {
        std::uint8_t reply[9] = {};
        std::size_t got = 0;
        // A stream may hand over the nine bytes in pieces. Zero or an error fails the test instead
        // of looping for ever.
        while (got < sizeof reply) {
            ssize_t n = ::read(fd, reply + got, sizeof reply - got);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(reply[8], 42);
        ::close(fd);
    }
}

TEST_F(HelperTransportTest, AClientSendsNothingToASocketRootDoesNotServe)
{
    // Only root may change to another user ID, so the test is skipped for anyone else.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the stand-in must become another user";
    // A stand-in for the helper, run as nobody, which counts what it receives.
    fs::path folder = folder_ / "open";
    fs::create_directories(folder);
    ::chmod(folder_.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0777);
    fs::path socket = folder / "helper.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    int ready[2];
    int counted[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(counted), 0);
    // A fork copies only the calling thread. A lock that another thread held at that moment would
    // stay locked in the child for ever.
    geminor::testing::waitUntilOtherThreadsSleep();
    pid_t standIn = ::fork();
    if (standIn == 0) {
        ::close(ready[0]);
        ::close(counted[0]);
        // Groups go first and the user last, because a process that is no longer root may not
        // change its groups. The exit codes 3 and 4 tell a failed switch from a failed bind or
        // listen.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening, 4) != 0)
            ::_exit(4);
        [[maybe_unused]] ssize_t told = ::write(ready[1], "r", 1);
        int connection = ::accept(listening, nullptr, nullptr);
        std::uint64_t total = 0;
        char buffer[4096];
        // Reads until the client closes its end, so the total covers all that was sent, the length
        // header included.
        for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;)
            total += static_cast<std::uint64_t>(n);
        [[maybe_unused]] ssize_t reported = ::write(counted[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(counted[1]);
    char signal = 0;
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);

    auto result = HelperTransport::call(socket, bytes(100), 5);
    EXPECT_EQ(result.status, CallStatus::cannotConnect);
    EXPECT_NE(result.detail.find("served by user 65534, not root"), std::string::npos) << result.detail;
    // Starts with all bits set, so a read that brings nothing cannot pass for a count of zero.
    std::uint64_t received = ~std::uint64_t(0);
    EXPECT_EQ(::read(counted[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    // Not even the header went out: the client looked at who serves the socket before it wrote.
    EXPECT_EQ(received, 0u);
    ::close(ready[0]);
    ::close(counted[0]);
    ::waitpid(standIn, nullptr, 0);
}

TEST_F(HelperTransportTest, AnExceptionEndsItsConnectionOnly)
{
    std::mutex mutex;
    std::vector<std::string> reports;
    HelperListener::Options options;
    options.report = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        reports.push_back(text);
    };
    listen(
        [](const PeerCredentials&, std::vector<std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
            // One byte throws a standard exception, whose name must reach the report. Two bytes
            // throw an int, which carries no text, so the report falls back to a general sentence.
            if (request.size() == 1)
                throw std::bad_alloc();
            if (request.size() == 2)
                throw 42;
            return request;
        },
        nullptr, nullptr, options);
    for (std::size_t size : {1, 2}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(HelperTransport::call(socket_, bytes(size), 5).status, CallStatus::noResult);
    }
    // The same listener must still answer after both exceptions.
    auto after = HelperTransport::call(socket_, bytes(3), 5);
    EXPECT_EQ(after.status, CallStatus::replied);
    EXPECT_EQ(after.reply, bytes(3));
    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("std::bad_alloc"), std::string::npos) << reports[0];
    EXPECT_EQ(reports[1], "a connection ended by an exception");
}

TEST_F(HelperTransportTest, StopEndsConnectionsThatWaitForARequest)
{
    listen(echo());
    int fd = rawSocket(socket_);
    ASSERT_GE(fd, 0);
    // Gives the listener time to accept, so that stop() meets a connection already waiting for its
    // request and not one still in the backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto started = std::chrono::steady_clock::now();
    listener_->stop();
    // The client never sends anything, so stop() has to end that wait itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(fd);
}

TEST_F(HelperTransportTest, BindReplacesAStaleSocketButNothingElse)
{
    listener_ = HelperListener::bind(socket_, 0600);
    // The socket's mode is exactly the one passed in, while the folder made for it is open for
    // others to enter.
    EXPECT_EQ(fs::status(socket_).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(socket_.parent_path()).permissions() & fs::perms::all, fs::perms(0755));
    listener_.reset();
    EXPECT_NO_THROW(listener_ = HelperListener::bind(socket_, 0666));
    listener_.reset();

    fs::path file = folder_ / "file";
    std::ofstream(file) << "keep";
    // A path that holds something other than a socket is an error, and the file there stays.
    EXPECT_THROW(HelperListener::bind(file, 0666), std::system_error);
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(HelperTransportTest, ActivationSocketIsTakenOnlyWhenMeantForThisProcess)
{
    // The variables follow systemd's socket activation: LISTEN_PID names the process the sockets
    // are meant for, and passed descriptors start at 3. One socket for this process therefore
    // gives 3; another process's ID or a count of zero gives -1.
    struct Case {
        std::string pid;
        const char* fds;
        int expected;
    } cases[] = {
        {std::to_string(::getpid()), "1", 3},
        {std::to_string(::getpid() + 1), "1", -1},
        {std::to_string(::getpid()), "0", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid + " " + c.fds);
        ::setenv("LISTEN_PID", c.pid.c_str(), 1);
        ::setenv("LISTEN_FDS", c.fds, 1);
        EXPECT_EQ(HelperListener::socketFromActivation(), c.expected);
        // Both variables are gone after the call even when the socket was not taken, so neither a
        // later call nor a child process acts on them.
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    }
    EXPECT_EQ(HelperListener::socketFromActivation(), -1);
}

TEST_F(HelperTransportTest, AllowedExecutablesAreComparedAsFiles)
{
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path copy = folder_ / "copy";
    // The copy has the same bytes but is a different file, so it must not pass.
    fs::copy_file(self, copy);
    fs::path hardLink = folder_ / "run" / "link";
    fs::create_directories(hardLink.parent_path());
    // A hard link cannot cross file systems, and the temporary folder may lie on another one than
    // the test program. The last check runs only if the link was made.
    bool linked = ::link(self.c_str(), hardLink.c_str()) == 0;

    // An allowed path that does not exist is passed over and the next one still counts. An empty
    // list allows nothing.
    struct Case {
        const char* what;
        std::vector<fs::path> allowed;
        pid_t pid;
        bool expected;
    } cases[] = {
        {"the running file", {"/nonexistent", self}, ::getpid(), true},
        {"a copy of it", {copy}, ::getpid(), false},
        {"nothing allowed", {}, ::getpid(), false},
        {"no such process", {self}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runsAllowedExecutable(c.pid, c.allowed), c.expected);
    }
    if (linked) {
        // A hard link is the same file under another path, so it matches although the paths
        // differ.
        EXPECT_TRUE(runsAllowedExecutable(::getpid(), {hardLink}));
    }
}
