// The helper client against the real helper daemon: the ping and the home
// folder, a few operations, the notices, and the on-demand start of a helper
// registered without systemd.

#include "foundation/HelperDaemon.h"
#include "foundation/HelperStatusManager.h"
#include "foundation/XPCService.h"
#include "helper/HelperDaemon.h"
#include "platform/DaemonService.h"
#include "platform/MainExecutor.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace geminor;
using geminor::testing::HelperDaemon;
using geminor::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// Starts a real helper process and sends it requests through XPCService, directly or by way of a
// HelperStatusManager. EnabledDaemon reports a registered service, so the manager's answers depend
// on the ping and not on a real registration. The client configuration, the main executor and
// isHelperAvailable are shared by the whole process, so the fixture resets them around the tests.
// A test calls startHelper first, because that also points the client at the new socket. Results
// of a refresh arrive through the main executor, which the test thread must pump while it waits.
struct EnabledDaemon : platform::DaemonService {
    platform::DaemonStatus status() override { return platform::DaemonStatus::enabled; }
    platform::DaemonResult registerService() override { return platform::DaemonResult::success(); }
    platform::DaemonResult unregisterService() override { return platform::DaemonResult::success(); }
};

class HelperClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp, so neither the lines below nor the test body run; TearDown
        // still does.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper daemon runs as root; these tests start it";
        // Work left over from an earlier test could hold references to that test's locals, so it
        // is dropped before this thread starts to pump the executor.
        platform::MainExecutor::shared().discardAll();
        platform::MainExecutor::shared().bindToCurrentThread();
        // An earlier successful ping may have left this true, and
        // OperationsReachTheHelperAndItsRepliesComeBackWhole relies on finding it false at its
        // end.
        isHelperAvailable.store(false);
    }
    // Puts the default configuration back, so that later calls do not go to this test's socket and
    // its startHelper callback is released.
    void TearDown() override { XPCService::configure({}); }

    // A helper that logs under this test's home, and the client pointed at it
    // through the helper's configuration.
    std::unique_ptr<HelperDaemon> startHelper()
    {
        HelperDaemon::Options options;
        // The tests run as user 0, so this entry sends the helper's log to the folder where
        // helperLog looks for it.
        options.userHomes = {{0, home()}};
        auto daemon = std::make_unique<HelperDaemon>(options);
        // An ASSERT cannot be used here, since it returns without a value; the failure is recorded
        // and the daemon is returned regardless.
        EXPECT_TRUE(daemon->started()) << daemon->diagnostics();
        // The client finds the socket where the helper's configuration put it.
        XPCService::Configuration configuration;
        configuration.socketPath = helperEndpoints(daemon->configurationFile()).socketPath;
        XPCService::configure(configuration);
        return daemon;
    }

    static std::string home() { return std::getenv("HOME"); }

    static std::string helperLog()
    {
        return geminor::testing::readFile(home() + "/.local/state/norvale/Geminor-helper.log");
    }

    // The ping time-out is long unless a test sets it: the helper answers
    // first, however busy the machine.
    std::unique_ptr<HelperStatusManager> makeManager(HelperStatusManager::Options options = {})
    {
        // The default value stands for "not set", so a test that passes exactly the default also
        // gets the long time-out.
        if (options.pingTimeout == HelperStatusManager::Options().pingTimeout)
            options.pingTimeout = geminor::testing::kPatience;
        return std::make_unique<HelperStatusManager>(std::make_shared<EnabledDaemon>(),
                                                     HelperStatusManager::defaultLink(), std::move(options));
    }

    // Runs one refresh to its end on this thread. A failed ASSERT returns from this function
    // alone, so callers check the manager's state themselves afterwards.
    static void refreshAndWait(HelperStatusManager& manager)
    {
        // The callback holds a reference to this local, which is why the function pumps until the
        // callback has run.
        bool done = false;
        manager.refreshStatus([&] { done = true; });
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return done; }, geminor::testing::kPatience));
    }
};

}  // namespace

TEST_F(HelperClientTest, ThePingFindsTheHelperAndItGetsTheUsersHome)
{
    auto daemon = startHelper();
    auto manager = makeManager();
    // Capturing starts before the refresh so that the message about the home cannot slip past.
    geminor::testing::LogCapture log;
    refreshAndWait(*manager);
    EXPECT_TRUE(manager->isHelperReady());
    EXPECT_TRUE(isHelperAvailable.load());
    // The refresh can complete before the home has been sent, so the message needs a wait of its
    // own.
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
        [&] { return !log.messages("INFO").empty(); }, geminor::testing::kPatience));
    // Comparing the whole list also shows that the message was logged once and that no other INFO
    // message had come before it.
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Helper initialized with user home: " + home()});
    // The helper writes its log on a queue of its own, maybe after replying.
    EXPECT_TRUE(platform::MainExecutor::shared().pumpUntil(
        [&] { return helperLog().find("Initialized for user: " + home()) != std::string::npos; },
        geminor::testing::kPatience));
}

TEST_F(HelperClientTest, TheApplicationMeetsTheHelperWhereItsConfigurationMovedIt)
{
    auto daemon = startHelper();
    auto endpoints = helperEndpoints(daemon->configurationFile());
    EXPECT_EQ(endpoints.socketPath, daemon->socket());
    // If the configured path equalled the built-in one, the request below would succeed even with
    // the configuration ignored. The notice folder is checked the same way.
    EXPECT_NE(endpoints.socketPath, protocol::HelperEndpoints::builtIn().socketPath);
    EXPECT_EQ(endpoints.noticeFolder, daemon->noticeFolder());
    EXPECT_NE(endpoints.noticeFolder, protocol::HelperEndpoints::builtIn().noticeFolder);

    // The request names no socket: it goes where startHelper configured the client, so a reply
    // proves that the path read from the file is the one in use.
    auto reply = XPCService::send(protocol::TestHelperConnectionRequest{}, geminor::testing::kPatience);
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_TRUE(reply->success) << reply->errorMessage;
}

// The steps build on each other: the file is measured, moved into the new folder, found there by
// both listings, and deleted along with that folder.
TEST_F(HelperClientTest, OperationsReachTheHelperAndItsRepliesComeBackWhole)
{
    auto daemon = startHelper();
    TempFolder work("geminor-helperclient");
    std::string file = work / "data.bin";
    geminor::testing::writeFile(file, "The quick brown fox jumps over the lazy dog");
    ::chmod(file.c_str(), 0640);

    auto stat = XPCService::getStatInfo(file, XPCService::singleItemTimeout);
    ASSERT_TRUE(replySucceeded(stat)) << replyMessage(stat);
    // The text written above is 43 bytes, without a final newline; the MD5 below is the well-known
    // one of exactly those bytes.
    EXPECT_EQ(stat->fileSize, 43u);
    // The mask removes the file type bits: a regular file's 0100640 becomes 0640.
    EXPECT_EQ(stat->mode & 07777, 0640);

    auto digest = XPCService::calculateFullMD5(file, XPCService::subtreeTimeout);
    ASSERT_TRUE(replySucceeded(digest)) << replyMessage(digest);
    EXPECT_EQ(digest->hash, "9e107d9d372bb6826bd81d3542a419d6");

    // Neither "made" nor "deeper" exists, so one request has to create both levels.
    std::string folder = work / "made/deeper";
    EXPECT_TRUE(replySucceeded(XPCService::createDirectory(folder, XPCService::singleItemTimeout)));
    EXPECT_TRUE(replySucceeded(XPCService::renameFile(file, folder + "/moved.bin", XPCService::singleItemTimeout)));
    auto names = XPCService::listDirectoryContents(folder, XPCService::singleItemTimeout);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(names->names, std::vector<std::string>{"moved.bin"});

    auto tree = XPCService::enumerateDirectory(work.path().string(), {}, XPCService::subtreeTimeout);
    ASSERT_TRUE(replySucceeded(tree)) << replyMessage(tree);
    // The work folder now holds two folders and one file, and the count of one shows that folders
    // are not among the files.
    ASSERT_EQ(tree->files.size(), 1u);
    EXPECT_EQ(tree->files[0].path, folder + "/moved.bin");
    EXPECT_EQ(tree->files[0].fileSize, 43u);

    // Two levels are left under this path, so the deletion must take a whole subtree and not just
    // an empty folder.
    EXPECT_TRUE(replySucceeded(XPCService::deleteFile(work / "made", XPCService::singleItemTimeout)));
    EXPECT_FALSE(fs::exists(work / "made"));

    // The helper's own failures are ordinary replies with its message.
    std::string missing = work / "missing";
    // Failures come at two levels. The result converts to false when no reply arrived, with the
    // cause in error(); a reply that did arrive carries success and errorMessage. Hence the ASSERT
    // that there is a reply, followed by the check that it reports failure.
    auto failed = XPCService::getStatInfo(missing, XPCService::singleItemTimeout);
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->errorMessage, "stat() failed for: " + missing);
    auto notDeleted = XPCService::deleteFile(missing, XPCService::singleItemTimeout);
    ASSERT_TRUE(notDeleted) << notDeleted.error().text();
    EXPECT_FALSE(notDeleted->success);
    EXPECT_EQ(notDeleted->errorMessage, "File does not exist: " + missing);
    EXPECT_FALSE(isHelperAvailable.load());  // the operations never set it
}

TEST_F(HelperClientTest, AStoppingHelpersNoticeRefreshesAndFindsItGone)
{
    auto daemon = startHelper();
    HelperStatusManager::Options options;
    // The manager must watch the folder in this helper's own configuration, as the notice of its
    // stopping is posted there.
    options.observeNotices =
        HelperStatusManager::observeHelperNotices(helperEndpoints(daemon->configurationFile()).noticeFolder);
    auto manager = makeManager(std::move(options));
    geminor::testing::LogCapture initialized;
    refreshAndWait(*manager);
    // Without this starting point the checks at the end would also pass for a helper that had not
    // been reached at all.
    ASSERT_TRUE(manager->isHelperReady());
    // The home goes out on a connection of its own: let it arrive first.
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
        [&] { return !initialized.messages("INFO").empty(); }, geminor::testing::kPatience));

    // A second capture begins once the start-up messages are through, so the errors read below
    // belong to the stop.
    geminor::testing::LogCapture log;
    daemon->terminate();  // SIGTERM: the helper posts its inactive notice and exits
    // The test does not ask for a second refresh, so the notice has to set it off. Waiting for
    // isRefreshing to clear as well keeps the checks below from running in the middle of that
    // refresh.
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
        [&] { return !manager->isCommunicating.value() && !manager->isRefreshing.value(); },
        geminor::testing::kPatience));
    EXPECT_FALSE(isHelperAvailable.load());
    auto errors = log.messages("ERROR");
    ASSERT_FALSE(errors.empty());
    // Only the last error is compared, since others may precede it while the helper goes down.
    EXPECT_EQ(errors.back(), "Failed to create XPC proxy");
}

// Follows a registration through its life: registered with no process running, started by the
// first request, then unregistered and out of reach.
TEST_F(HelperClientTest, ARegisteredHelperIsStartedOnDemandAndEndedWhenUnregistered)
{
    TempFolder installation("geminor-installation");
    ::chmod(installation.path().c_str(), 0755);
    std::string socket = installation / "run/helper.sock";
    std::string configurationFile = installation / "helper.json";
    // The JSON library turns a list made up of pairs that begin with a string into an object, so
    // userHomes becomes {"0": home}, while the single path in allowedExecutables stays an array.
    // That path is this test binary, the client that will connect.
    nlohmann::json helperConfiguration = {{"socketPath", socket},
                                          {"allowedExecutables", {geminor::testing::thisExecutable()}},
                                          {"defaultsFile", installation / "defaults.json"},
                                          {"noticeFolder", installation / "notices"},
                                          {"userHomes", {{"0", home()}}}};
    geminor::testing::writeFile(configurationFile, helperConfiguration.dump());
    ::chmod(configurationFile.c_str(), 0600);

    platform::DaemonService::Configuration registration;
    registration.program = GEMINOR_HELPER_BINARY;
    registration.arguments = {"--config", configurationFile};
    // The registration, the helper's file and the client must name the same socket, or the client
    // would wait at a place where the helper does not listen.
    registration.socketPath = socket;
    registration.registrationFolder = installation / "daemons";
    auto service = std::make_shared<platform::RecordDaemonService>(registration);
    ASSERT_TRUE(service->registerService().succeeded);
    ASSERT_EQ(service->status(), platform::DaemonStatus::enabled);

    XPCService::Configuration client;
    client.socketPath = socket;
    // The lambda holds its own share of the service, because the configuration keeps it until
    // TearDown replaces it.
    client.startHelper = [service] { return service->startOnDemand(); };
    // However long the helper takes to start on a busy machine.
    client.startWaitSeconds = geminor::testing::kPatience;
    XPCService::configure(client);

    // Nothing listens yet: the call starts the helper and is served by it.
    auto reply = XPCService::getVolumeInfo("/", geminor::testing::kPatience);
    EXPECT_TRUE(replySucceeded(reply)) << replyMessage(reply);

    // Unregistered, the helper is ended and is not started again.
    ASSERT_TRUE(service->unregisterService().succeeded);
    // The client still has its startHelper callback at this point, so the next request does try to
    // start the helper and has to be turned down by the service.
    EXPECT_EQ(service->status(), platform::DaemonStatus::notRegistered);
    double start = platform::monotonicSeconds();
    auto unanswered = XPCService::getVolumeInfo("/", XPCService::singleItemTimeout);
    ASSERT_FALSE(unanswered) << "a reply";
    EXPECT_EQ(unanswered.error().code, HelperError::Code::cannotConnect);
    // A client that waited out the full start time would also end with an error, so the elapsed
    // time tells the two apart: under half the wait means it gave up early.
    EXPECT_LT(platform::monotonicSeconds() - start, client.startWaitSeconds / 2) << "waited for a helper nobody starts";
}
