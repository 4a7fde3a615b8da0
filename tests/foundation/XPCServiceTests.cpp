/*
 * Exercises the XPCService calls, and the HelperStatusManager on top of them, against a fake
 * helper that listens on a real socket in a temporary folder. A call sends its request, the
 * listener hands the bytes to the test's script or to a standard reply, and the caller gets back a
 * reply or a HelperError. The fixture points the service's global configuration at that socket and
 * resets it afterwards. The global isHelperAvailable flag is shared by the tests too, so the
 * fixtures give it a known value before each one.
 */
#include "foundation/HelperStatusManager.h"
#include "foundation/XPCService.h"
#include "platform/HelperTransport.h"
#include "platform/MainExecutor.h"
#include "platform/SystemNotice.h"
#include "protocol/HelperMessage.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace geminor;
using namespace geminor::protocol;
using platform::HelperListener;
using platform::PeerCredentials;
namespace fs = std::filesystem;

namespace {

double elapsedSince(double start) { return platform::monotonicSeconds() - start; }

// A helper stand-in on a temporary socket whose answers each test scripts.
// By default it answers every request with a successful reply of the right
// type whose message names the operation, and records the requests.
class FakeHelperServer {
public:
    using Script = std::function<std::optional<Bytes>(const HelperRequest&, const Bytes& raw)>;

    explicit FakeHelperServer(fs::path socket) : socket_(std::move(socket)) {}
    ~FakeHelperServer() { stop(); }

    // Starts listening with the given script and peer check; an empty script means the standard
    // reply, an empty check lets everybody in. The script is stored before the listener starts and
    // is read without a lock, so a test that wants another script stops the server first.
    void start(Script script = {}, HelperListener::PeerCheck check = {})
    {
        script_ = std::move(script);
        listener_ = HelperListener::bind(socket_, 0666);
        if (!check)
            check = [](const PeerCredentials&) { return true; };
        listener_->start(std::move(check), [this](const PeerCredentials&, Bytes raw) -> std::optional<Bytes> {
            // Bytes that don't decode are not recorded and get no answer. Returning nullopt closes
            // the connection without a reply, which the caller sees as an interrupted connection.
            auto request = decodeRequest(raw);
            if (!request)
                return std::nullopt;
            {
                // The lock covers only the recording. Were it held while the script runs, a script
                // waiting at the gate would block requests() and the recording of other requests.
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            if (script_)
                return script_(*request, raw);
            return standardReply(*request);
        });
    }
    void stop() { listener_.reset(); }

    std::vector<HelperRequest> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static Bytes standardReply(const HelperRequest& request)
    {
        // Visiting the variant gives the reply the type that belongs to the request. The message
        // carries the operation's number, so a request whose operation is 3 gets "operation 3" and
        // a test can tell which operation was answered.
        return std::visit(
            [](const auto& typed) {
                using Request = std::decay_t<decltype(typed)>;
                typename Request::Reply reply{};
                // Reply types without a success field go out with their default values.
                if constexpr (requires { reply.success; }) {
                    reply.success = true;
                    reply.errorMessage = "operation " + std::to_string(static_cast<int>(Request::operation));
                }
                return encodeReply<Request>(reply);
            },
            request);
    }

private:
    fs::path socket_;
    Script script_;
    std::unique_ptr<HelperListener> listener_;
    std::mutex mutex_;
    std::vector<HelperRequest> requests_;
};

class XPCServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        XPCService::Configuration configuration;
        configuration.socketPath = socket;
        XPCService::configure(configuration);  // no on-demand start unless a test asks for one
        isHelperAvailable.store(true);
    }
    void TearDown() override
    {
        // The order matters. A script still waiting at the gate is released first, otherwise it
        // would sit there until kPatience runs out. The server is then stopped here, while the
        // gate's mutex and condition variable still exist: they are declared after the server and
        // so destroyed before it.
        openGate();
        server.stop();
        XPCService::configure({});
    }

    // Holds a scripted answer back until the test opens the gate (or ends).
    void waitAtGate()
    {
        std::unique_lock lock(gateMutex);
        // The predicate also covers a gate opened before the script arrives, and the time limit
        // keeps a failed test from hanging.
        gateOpened.wait_for(lock, std::chrono::duration<double>(geminor::testing::kPatience), [&] { return gateOpen; });
    }
    void openGate()
    {
        std::lock_guard lock(gateMutex);
        gateOpen = true;
        gateOpened.notify_all();
    }

    geminor::testing::TempFolder folder{"geminor-xpc"};
    fs::path socket = folder.path() / "run" / "helper.sock";
    FakeHelperServer server{socket};
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool gateOpen = false;
};

// Replies of the right operation whose body is patched by the test.
Bytes statusReplyBytes(HelperOperation operation, std::vector<std::uint8_t> body)
{
    // The operation number leads the message as two bytes, low byte first: 999 is 0x03E7 and is
    // written as E7 03.
    Bytes message{static_cast<std::uint8_t>(static_cast<std::uint16_t>(operation) & 0xff),
                  static_cast<std::uint8_t>(static_cast<std::uint16_t>(operation) >> 8)};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// Encodes text as its length in eight bytes, low byte first, followed by the characters. An empty
// string is eight zero bytes, and "ab" is 02, seven zero bytes, then 61 62.
Bytes stringBytes(const std::string& text)
{
    Bytes bytes;
    std::uint64_t length = text.size();
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

}  // namespace

TEST_F(XPCServiceTest, EveryOperationSendsItsRequestAndReturnsTheWholeReply)
{
    server.start();
    std::map<std::string, Bytes> xattrs{{"user.tag", {1, 2, 0, 255}}};
    PropertyDictionary attributes{{"modificationDate", platform::Date(1700000000.25)}};
    struct Case {
        const char* name;
        std::function<std::string()> call;  // returns the reply's message
        HelperRequest expected;
    };
    // The byte FF is not valid UTF-8 and 01 is a control character; the path has to reach the
    // helper byte for byte.
    std::string odd = "/tmp/\xff\x01 odd name";
    // The last argument of each call is the time-out in seconds. It is not part of the request,
    // which is why generateContentHash is passed 5 twice while its expected request holds 5 once.
    std::vector<Case> cases = {
        {"getStatInfo", [&] { return replyMessage(XPCService::getStatInfo(odd, 5)); }, GetStatInfoRequest{odd}},
        {"getVolumeInfo", [&] { return replyMessage(XPCService::getVolumeInfo("/v", 5)); }, GetVolumeInfoRequest{"/v"}},
        {"listDirectoryContents", [&] { return replyMessage(XPCService::listDirectoryContents("/d", 5)); },
         ListDirectoryContentsRequest{"/d"}},
        {"renameFile", [&] { return replyMessage(XPCService::renameFile("/a", "/b", 5)); },
         RenameFileRequest{"/a", "/b"}},
        {"enumerateDirectory", [&] { return replyMessage(XPCService::enumerateDirectory("/r", {"/r/x", "/r/y/"}, 5)); },
         EnumerateDirectoryRequest{"/r", {"/r/x", "/r/y/"}}},
        {"calculateFullMD5", [&] { return replyMessage(XPCService::calculateFullMD5("/f", 5)); },
         CalculateFullMD5Request{"/f"}},
        {"calculateFullSHA256", [&] { return replyMessage(XPCService::calculateFullSHA256("/f", 5)); },
         CalculateFullSHA256Request{"/f"}},
        {"deleteFile", [&] { return replyMessage(XPCService::deleteFile("/f", 5)); }, DeleteFileRequest{"/f"}},
        {"createDirectory", [&] { return replyMessage(XPCService::createDirectory("/n", 5)); },
         CreateDirectoryRequest{"/n"}},
        {"getExtendedAttributes", [&] { return replyMessage(XPCService::getExtendedAttributes("/f", 5)); },
         GetExtendedAttributesRequest{"/f"}},
        {"cloneFile", [&] { return replyMessage(XPCService::cloneFile("/s", "/t", 5)); }, CloneFileRequest{"/s", "/t"}},
        {"setOwnership", [&] { return replyMessage(XPCService::setOwnership("/f", 501, 20, 5)); },
         SetOwnershipRequest{"/f", 501, 20}},
        {"setPermissions", [&] { return replyMessage(XPCService::setPermissions("/f", 0644, 5)); },
         SetPermissionsRequest{"/f", 0644}},
        {"setFileAttributes", [&] { return replyMessage(XPCService::setFileAttributes("/f", attributes, 5)); },
         SetFileAttributesRequest{"/f", attributes}},
        {"setExtendedAttributes", [&] { return replyMessage(XPCService::setExtendedAttributes("/f", xattrs, 5)); },
         SetExtendedAttributesRequest{"/f", xattrs}},
        {"createSymbolicLink", [&] { return replyMessage(XPCService::createSymbolicLink("/l", "/target", 5)); },
         CreateSymbolicLinkRequest{"/l", "/target"}},
        {"generateContentHash", [&] { return replyMessage(XPCService::generateContentHash("/f", 123456, 5, 5)); },
         GenerateContentHashRequest{"/f", 123456, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting before and after shows that one call sends exactly one request.
        std::size_t before = server.requests().size();
        std::string message = c.call();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_TRUE(requests.back() == c.expected);
        // For these operations the variant's alternatives follow the operation numbers, which
        // start at 1, so the alternative at index 0 is expected to answer "operation 1".
        EXPECT_EQ(message, "operation " + std::to_string(c.expected.index() + 1));
    }
    EXPECT_TRUE(isHelperAvailable.load());
}

// A reply with success false is still a reply: the error belongs to the operation and not to the
// connection, so the call returns a value and leaves the availability flag alone, whichever value
// it had.
TEST_F(XPCServiceTest, AFailedReplyIsAnOrdinaryResult)
{
    server.start([](const HelperRequest&, const Bytes&) {
        StatInfoReply reply;
        reply.errorMessage = "stat() failed for: /missing";
        return std::optional<Bytes>(encodeReply<GetStatInfoRequest>(reply));
    });
    for (bool available : {true, false}) {
        SCOPED_TRACE(available);
        isHelperAvailable.store(available);
        // Called while the flag is false, the call still goes out.
        auto reply = XPCService::getStatInfo("/missing", 5);
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_FALSE(reply->success);
        EXPECT_EQ(reply->errorMessage, "stat() failed for: /missing");
        EXPECT_EQ(isHelperAvailable.load(), available);
    }
    EXPECT_EQ(server.requests().size(), 2u);

    // A successful reply does not set the flag either.
    server.stop();
    server.start();
    isHelperAvailable.store(false);
    EXPECT_TRUE(replySucceeded(XPCService::deleteFile("/f", 5)));
    EXPECT_FALSE(isHelperAvailable.load());
}

TEST_F(XPCServiceTest, OddRepliesAreReadLeniently)
{
    // A flag byte other than 0 or 1 means true.
    server.start([](const HelperRequest&, const Bytes&) {
        Bytes body{2};
        Bytes message = stringBytes("");
        body.insert(body.end(), message.begin(), message.end());
        return std::optional<Bytes>(statusReplyBytes(HelperOperation::deleteFile, body));
    });
    EXPECT_TRUE(replySucceeded(XPCService::deleteFile("/f", 5)));
}

// An answer that arrives but doesn't fit the request ends as noResult and not as cannotConnect:
// the helper is there, so the flag stays up.
TEST_F(XPCServiceTest, WhatIsNotAReplyToTheRequestEndsInNoResult)
{
    struct Case {
        const char* name;
        Bytes reply;
    };
    // In the layout used above this is 11 bytes: 2 for the operation, 1 for the flag and 8 for the
    // empty message's length. Dropping 3 ends it inside the length, and adding 1 leaves a byte
    // that belongs to no field.
    Bytes good = encodeReply<DeleteFileRequest>(StatusReply{true, ""});
    Bytes trailing = good;
    trailing.push_back(0);
    std::vector<Case> cases = {
        {"another operation's reply", encodeReply<CreateDirectoryRequest>(StatusReply{true, ""})},
        {"cut short", Bytes(good.begin(), good.end() - 3)},
        {"bytes left over", trailing},
        {"empty", {}},
        {"unknown operation", statusReplyBytes(static_cast<HelperOperation>(999), {1})},
    };
    std::size_t index = 0;
    // The script reads index by reference, so one server serves the whole table; index moves on
    // only after the call has returned. The empty case is an optional that holds zero bytes, which
    // is an answer, whereas nullopt would close the connection without one.
    server.start([&](const HelperRequest&, const Bytes&) { return std::optional<Bytes>(cases[index].reply); });
    for (; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        isHelperAvailable.store(true);
        auto result = XPCService::deleteFile("/f", 5);
        ASSERT_FALSE(result) << "a reply";
        EXPECT_EQ(result.error().code, HelperError::Code::noResult);
        EXPECT_STREQ(result.error().text(), "The helper's answer couldn't be read");
        EXPECT_TRUE(isHelperAvailable.load());
    }
}

// The cases run in order and build on one another: nothing at the path, then a bound socket that
// doesn't listen, then a server that refuses the peer, then one that hangs up. Reordering them
// breaks the setup.
TEST_F(XPCServiceTest, AHelperThatCannotBeReachedFailsAtOnce)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string errorLine;
        bool interrupted;
        std::string prefix = "Error connecting to helper: ";
        HelperError::Code code = HelperError::Code::cannotConnect;
    };
    int stale = -1;
    std::vector<Case> cases = {
        {"no socket", [] {}, socket.string() + ": No such file or directory", false},
        {"nobody listening",
         [&] {
             // A socket file left behind by a helper that is gone.
             fs::create_directories(socket.parent_path());
             stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strcpy(address.sun_path, socket.c_str());
             // The socket is bound but never put into listen(), so its file exists and a
             // connection to it is refused.
             ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         },
         socket.string() + ": Connection refused", false},
        {"refused by the helper's peer check: this user is not served",
         [&] {
             ::close(stale);
             fs::remove(socket);
             server.start({}, [](const PeerCredentials&) { return false; });
         },
         socket.string() + ": the helper refused this user)", false,
         "The helper refused this user: it serves only administrators (", HelperError::Code::notAuthorised},
        {"closed without a reply",
         [&] {
             server.stop();
             server.start([](const HelperRequest&, const Bytes&) { return std::optional<Bytes>(); });
         },
         socket.string() + ": connection closed without a reply", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        isHelperAvailable.store(true);
        geminor::testing::LogCapture log;
        double start = platform::monotonicSeconds();
        // A time-out of 30 seconds against the limit of 10 below tells an immediate failure from a
        // wait.
        auto result = XPCService::calculateFullSHA256("/f", 30);
        ASSERT_FALSE(result) << "a reply";
        EXPECT_EQ(result.error().code, c.code);
        // The text is the same for cannotConnect and notAuthorised; the code and the log line tell
        // the two apart.
        EXPECT_STREQ(result.error().text(), "Couldn't connect to the helper");
        EXPECT_LT(elapsedSince(start), 10) << "waited for the time-out";
        EXPECT_FALSE(isHelperAvailable.load());
        auto errors = log.messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(c.prefix, 0), 0u) << errors[0];
        if (!c.errorLine.empty()) {
            EXPECT_EQ(errors[0], c.prefix + c.errorLine);
        }
        auto warnings = log.messages("WARNING");
        // Only the helper that closes without a reply counts as an interruption; the three other
        // cases log no warning.
        EXPECT_EQ(warnings, c.interrupted ? std::vector<std::string>{"XPC connection interrupted for app.norvale.geminor.helper"}
                                          : std::vector<std::string>{});
    }
}

TEST_F(XPCServiceTest, NoReplyBeforeTheDeadlineTimesOutAndALateReplyIsDropped)
{
    std::atomic<bool> replied{false};
    server.start([&](const HelperRequest& request, const Bytes&) {
        waitAtGate();  // answers only once the caller has given up
        replied = true;
        return std::optional<Bytes>(FakeHelperServer::standardReply(request));
    });
    geminor::testing::LogCapture log;
    auto result = XPCService::getStatInfo("/slow", 0.1);
    ASSERT_FALSE(result) << "a reply";
    EXPECT_EQ(result.error().code, HelperError::Code::timedOut);
    EXPECT_STREQ(result.error().text(), "The helper didn't answer in time");
    EXPECT_FALSE(isHelperAvailable.load());
    openGate();
    EXPECT_TRUE(geminor::testing::waitUntil([&] { return replied.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the late reply finds nobody
    EXPECT_TRUE(log.lines().empty());
}

// One call that gets no answer must not disturb the others: quick calls go through the same server
// while a slow one waits for its time-out.
TEST_F(XPCServiceTest, ConcurrentCallsDoNotEndEachOther)
{
    server.start([&](const HelperRequest& request, const Bytes&) {
        // The test body never opens the gate, TearDown does, so the slow call is left to end by
        // its 0.3 second time-out.
        if (std::get_if<CalculateFullMD5Request>(&request))
            waitAtGate();  // no answer while the slow call waits
        return std::optional<Bytes>(FakeHelperServer::standardReply(request));
    });
    std::atomic<bool> timedOut{false};
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        auto result = XPCService::calculateFullMD5("/big", 0.3);
        timedOut = !result && result.error().code == HelperError::Code::timedOut;
        slowDone = true;
    });
    // Quick calls, while the slow one waits and then times out.
    int answered = 0;
    // Goes on until the slow call has ended and at least two quick calls have been made, even if
    // the slow one ended first.
    while (!slowDone || answered < 2) {
        EXPECT_TRUE(replySucceeded(XPCService::getVolumeInfo("/", 30)));
        ++answered;
    }
    slow.join();
    EXPECT_TRUE(timedOut.load());
    EXPECT_GE(answered, 2);
}

// With startHelper set, a call that finds no helper asks for a start and then waits for the socket
// for up to startWaitSeconds. The helper here comes up 200 milliseconds after it was asked for.
TEST_F(XPCServiceTest, ARegisteredHelperIsStartedWhenItsSocketDoesNotAnswer)
{
    std::atomic<int> starts{0};
    std::thread starter;
    // A copy of the current configuration keeps the socket path that SetUp chose.
    XPCService::Configuration configuration = XPCService::configuration();
    configuration.startWaitSeconds = geminor::testing::kPatience;
    configuration.startHelper = [&] {
        ++starts;
        starter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            server.start();
        });
        // True says that a start was requested, not that the helper is ready: the server is not
        // listening yet.
        return true;
    };
    XPCService::configure(configuration);
    EXPECT_TRUE(replySucceeded(XPCService::createDirectory("/n", geminor::testing::kPatience)));
    starter.join();
    EXPECT_EQ(starts.load(), 1);
    // SetUp raised the flag and a successful reply doesn't raise it, so this shows that the wait
    // for the start did not clear it.
    EXPECT_TRUE(isHelperAvailable.load());

    // A start that brings no helper: the call gives up after the start wait.
    server.stop();
    // The start may take 0.3 seconds and the call 30, so ending within 10 shows that the start
    // wait sets the limit.
    configuration.startWaitSeconds = 0.3;
    configuration.startHelper = [&] {
        ++starts;
        return true;
    };
    XPCService::configure(configuration);
    double start = platform::monotonicSeconds();
    auto unanswered = XPCService::createDirectory("/n", 30);
    ASSERT_FALSE(unanswered) << "a reply";
    EXPECT_EQ(unanswered.error().code, HelperError::Code::cannotConnect);
    EXPECT_LT(elapsedSince(start), 10);
    EXPECT_EQ(starts.load(), 2);
    EXPECT_FALSE(isHelperAvailable.load());
}

// MARK: the status manager over the real link

namespace {

// Runs the real status manager over the fixture's socket, with a daemon service that claims to be
// enabled, so the outcome depends on what the socket answers.
class HelperStatusOverXPCTest : public XPCServiceTest {
protected:
    void SetUp() override
    {
        // The base SetUp raises the flag, so it has to run before the flag is lowered here; a
        // raised flag afterwards is then the manager's doing. Tasks left over from an earlier test
        // are discarded before this thread takes over the main executor and runs its tasks by
        // pumping.
        XPCServiceTest::SetUp();
        platform::MainExecutor::shared().discardAll();
        platform::MainExecutor::shared().bindToCurrentThread();
        isHelperAvailable.store(false);
    }

    struct EnabledDaemon : platform::DaemonService {
        platform::DaemonStatus status() override { return platform::DaemonStatus::enabled; }
        platform::DaemonResult registerService() override { return platform::DaemonResult::success(); }
        platform::DaemonResult unregisterService() override { return platform::DaemonResult::success(); }
    };

    // The ping time-out is long unless a test sets it: a helper that answers
    // always answers first, however busy the machine.
    std::unique_ptr<HelperStatusManager> makeManager(HelperStatusManager::Options options = {})
    {
        // An unset time-out is recognised by being equal to the default, so a test that asks for
        // exactly the default also gets kPatience.
        if (options.pingTimeout == HelperStatusManager::Options().pingTimeout)
            options.pingTimeout = geminor::testing::kPatience;
        return std::make_unique<HelperStatusManager>(std::make_shared<EnabledDaemon>(),
                                                     HelperStatusManager::defaultLink(), std::move(options));
    }

    std::vector<std::string> sentHomes()
    {
        std::vector<std::string> homes;
        for (const auto& request : server.requests())
            if (auto* initialize = std::get_if<InitializeHelperForUserRequest>(&request))
                homes.push_back(initialize->userHome);
        return homes;
    }
};

}  // namespace

TEST_F(HelperStatusOverXPCTest, PingsAndSendsTheHomeOverTheSocket)
{
    server.start([](const HelperRequest& request, const Bytes&) {
        if (std::holds_alternative<TestHelperConnectionRequest>(request))
            return std::optional<Bytes>(
                encodeReply<TestHelperConnectionRequest>(StatusReply{true, "Helper tool is responding correctly"}));
        return std::optional<Bytes>(FakeHelperServer::standardReply(request));
    });
    auto manager = makeManager();
    bool done = false;
    // The callback arrives through the main executor, so it runs only while this thread pumps.
    manager->refreshStatus([&] { done = true; });
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return done; }, geminor::testing::kPatience));
    EXPECT_TRUE(manager->isHelperReady());
    EXPECT_TRUE(isHelperAvailable.load());
    // The home may be sent after the refresh has reported back, hence a wait of its own.
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !sentHomes().empty(); },
                                                           geminor::testing::kPatience));
    EXPECT_EQ(sentHomes(), std::vector<std::string>{std::getenv("HOME")});
}

TEST_F(HelperStatusOverXPCTest, WithoutAHelperThePingFailsAtOnce)
{
    auto manager = makeManager();
    geminor::testing::LogCapture log;
    bool done = false;
    double start = platform::monotonicSeconds();
    manager->refreshStatus([&] { done = true; });
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return done; }, geminor::testing::kPatience));
    EXPECT_LT(elapsedSince(start), geminor::testing::kPatience / 2);  // well before the time-out
    EXPECT_FALSE(manager->isCommunicating.value());
    auto errors = log.messages("ERROR");
    // One failed ping gives two lines, the connection error first.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Error connecting to helper: ", 0), 0u);
    EXPECT_EQ(errors[1], "Failed to create XPC proxy");
}

// The test never asks for a refresh itself, so a ping at the server is taken as the effect of a
// notice.
TEST_F(HelperStatusOverXPCTest, TheHelpersNoticesTriggerARefresh)
{
    server.start();
    fs::path notices = folder.path() / "notices";
    HelperStatusManager::Options options;
    options.observeNotices = HelperStatusManager::observeHelperNotices(notices);
    auto manager = makeManager(std::move(options));
    auto pings = [&] {
        int count = 0;
        for (const auto& request : server.requests())
            count += std::holds_alternative<TestHelperConnectionRequest>(request);
        return count;
    };
    // The observation may need a moment to be in place: post until it is seen.
    const double giveUp = platform::monotonicSeconds() + geminor::testing::kPatience;
    while (pings() == 0 && platform::monotonicSeconds() < giveUp) {
        platform::SystemNotice::post(helperDidBecomeActiveNotice, notices);
        platform::MainExecutor::shared().pumpFor(0.1);
    }
    // Repeated posts may cause more than one ping, so the count has only a lower bound.
    EXPECT_GE(pings(), 1);
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return manager->isHelperReady(); },
                                                           geminor::testing::kPatience));
}
