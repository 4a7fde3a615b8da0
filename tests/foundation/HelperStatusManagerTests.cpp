#include "foundation/HelperAvailability.h"
#include "foundation/HelperStatusManager.h"
#include "foundation/LogManager.h"
#include "platform/MainExecutor.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

using namespace geminor;
using platform::DaemonResult;
using platform::DaemonStatus;
using platform::MainExecutor;

namespace {

// A daemon whose status and registration outcomes the test scripts.
class FakeDaemon : public platform::DaemonService {
public:
    DaemonStatus status() override
    {
        std::lock_guard lock(mutex);
        return statusValue;
    }
    DaemonResult registerService() override
    {
        std::lock_guard lock(mutex);
        ++registerCalls;
        if (registerOutcomes.empty())
            return DaemonResult::failure("nothing scripted");
        auto [succeeds, statusAfter] = registerOutcomes.front();
        registerOutcomes.pop_front();
        if (!succeeds)
            return DaemonResult::failure("Operation not permitted (attempt " + std::to_string(registerCalls) + ")");
        statusValue = statusAfter;
        return DaemonResult::success();
    }
    DaemonResult unregisterService() override { return DaemonResult::success(); }

    std::mutex mutex;
    DaemonStatus statusValue = DaemonStatus::enabled;
    std::deque<std::pair<bool, DaemonStatus>> registerOutcomes;
    int registerCalls = 0;
};

// A helper link whose answers the test scripts; answers come from another thread.
struct FakeHelper {
    enum class Ping { answer, refuse, noConnection, silent, late };

    std::mutex mutex;
    Ping ping = Ping::answer;
    bool initializeSucceeds = true;
    double lateDelay = 0.3;
    std::atomic<int> pings{0};
    std::vector<std::string> homes;
    std::vector<std::thread> threads;

    ~FakeHelper()
    {
        for (auto& thread : threads)
            thread.join();
    }

    HelperStatusManager::HelperLink link()
    {
        HelperStatusManager::HelperLink link;
        link.ping = [this](HelperStatusManager::Reply reply, std::function<void()> noConnection) {
            ++pings;
            std::lock_guard lock(mutex);
            Ping behaviour = ping;
            double delay = behaviour == Ping::late ? lateDelay : 0;
            threads.emplace_back([=] {
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                switch (behaviour) {
                case Ping::answer:
                case Ping::late:
                    reply(true, "Helper tool is responding correctly");
                    break;
                case Ping::refuse:
                    reply(false, "refused");
                    break;
                case Ping::noConnection:
                    noConnection();
                    break;
                case Ping::silent:
                    break;
                }
            });
        };
        link.initialize = [this](const std::string& home, HelperStatusManager::Reply reply) {
            std::lock_guard lock(mutex);
            homes.push_back(home);
            bool succeeds = initializeSucceeds;
            threads.emplace_back([=] { reply(succeeds, succeeds ? "" : "home rejected"); });
        };
        return link;
    }

    std::vector<std::string> sentHomes()
    {
        std::lock_guard lock(mutex);
        return homes;
    }
};

class HelperStatusManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainExecutor::shared().discardAll();
        MainExecutor::shared().bindToCurrentThread();
        LogManager::shared().setDebugEnabled(true);
        capture = std::make_unique<geminor::testing::LogCapture>();
        isHelperAvailable.store(false);
    }
    void TearDown() override { manager.reset(); }

    HelperStatusManager& make(HelperStatusManager::Options options = {})
    {
        // Answers come at once; only tests of the time-out shorten it.
        options.pingTimeout = options.pingTimeout == 2.0 ? 10 : options.pingTimeout;
        options.sleep = [this](double seconds) { pauses.push_back(seconds); };
        manager = std::make_unique<HelperStatusManager>(daemon, helper.link(), std::move(options));
        return *manager;
    }

    // Refreshes and pumps the main thread until the refresh has published.
    void refreshAndWait()
    {
        bool done = false;
        manager->refreshStatus([&] { done = true; });
        ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return done; }, 5));
        EXPECT_FALSE(manager->isRefreshing.value());
    }

    // The log since the capture began, one "[LEVEL] message" line each.
    std::string newLog() const
    {
        std::string text;
        for (const auto& line : capture->lines())
            text += "[" + line.level + "] " + line.message + "\n";
        return text;
    }

    static int occurrences(const std::string& text, const std::string& what)
    {
        int count = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    FakeHelper helper;
    std::unique_ptr<HelperStatusManager> manager;
    std::vector<double> pauses;
    std::unique_ptr<geminor::testing::LogCapture> capture;
};

}  // namespace

TEST_F(HelperStatusManagerTest, AnEnabledAnsweringHelperIsReadyAndGetsTheHomeOnce)
{
    auto& status = make();
    refreshAndWait();
    EXPECT_EQ(status.status.value(), DaemonStatus::enabled);
    EXPECT_TRUE(status.isCommunicating.value());
    EXPECT_TRUE(status.hasFullDiskAccess.value());
    EXPECT_TRUE(status.isHelperReady());
    EXPECT_TRUE(isHelperAvailable.load());
    EXPECT_EQ(helper.sentHomes(), std::vector<std::string>{std::getenv("HOME")});

    refreshAndWait();
    EXPECT_EQ(helper.pings.load(), 2);
    EXPECT_EQ(helper.sentHomes().size(), 1u);

    std::string log = newLog();
    EXPECT_EQ(occurrences(log, "DaemonService Status = Enabled"), 2);
    EXPECT_EQ(occurrences(log, "Received ping response: success=true, message=Helper tool is responding correctly"), 2);
    EXPECT_EQ(occurrences(log, "XPC Communication result: SUCCESS"), 2);
    // The home's reply arrives on a thread of its own.
    std::string initialized = std::string("Helper initialized with user home: ") + std::getenv("HOME");
    EXPECT_TRUE(MainExecutor::shared().pumpUntil([&] { return occurrences(newLog(), initialized) == 1; }, 5));
    EXPECT_EQ(occurrences(log, "Full Disk Access check: GRANTED"), 2);
    EXPECT_EQ(daemon->registerCalls, 0);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(HelperStatusManagerTest, RegistrationAttemptsOnRefresh)
{
    struct Case {
        const char* name;
        DaemonStatus initial;
        std::deque<std::pair<bool, DaemonStatus>> outcomes;
        int attempts;
        std::vector<double> pauses;
        std::vector<std::string> lines;
        DaemonStatus published;
        bool pinged;
    };
    const auto no = std::make_pair(false, DaemonStatus::notRegistered);
    std::vector<Case> cases = {
        {"fails three times",
         DaemonStatus::notRegistered,
         {no, no, no},
         3,
         {0.5, 1.0},
         {"Helper register() on refresh attempt 1 failed: Operation not permitted (attempt 1)",
          "Helper register() on refresh attempt 2 failed: Operation not permitted (attempt 2)",
          "Helper register() on refresh attempt 3 failed: Operation not permitted (attempt 3)",
          "Service not enabled (Status: 0). Skipping XPC check."},
         DaemonStatus::notRegistered,
         false},
        {"succeeds at the second attempt, then needs approval",
         DaemonStatus::notRegistered,
         {no, {true, DaemonStatus::requiresApproval}},
         2,
         {0.5},
         {"Helper register() on refresh attempt 1 failed: Operation not permitted (attempt 1)",
          "Helper register() succeeded on refresh attempt 2 \u2014 status: 2",
          "Service not enabled (Status: 2). Skipping XPC check."},
         DaemonStatus::requiresApproval,
         false},
        {"succeeds at once and is enabled",
         DaemonStatus::notRegistered,
         {{true, DaemonStatus::enabled}},
         1,
         {},
         {"DaemonService Status = Not Registered", "Helper register() succeeded on refresh attempt 1 \u2014 status: 1",
          "XPC Communication result: SUCCESS"},
         DaemonStatus::enabled,
         true},
        {"requires approval: no attempt",
         DaemonStatus::requiresApproval,
         {},
         0,
         {},
         {"DaemonService Status = Requires Approval (Disabled in system settings)",
          "Service not enabled (Status: 2). Skipping XPC check."},
         DaemonStatus::requiresApproval,
         false},
        {"not found: no attempt",
         DaemonStatus::notFound,
         {},
         0,
         {},
         {"DaemonService Status = Not Found (Bundle issue?)", "Service not enabled (Status: 3). Skipping XPC check."},
         DaemonStatus::notFound,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon = std::make_shared<FakeDaemon>();
        daemon->statusValue = c.initial;
        daemon->registerOutcomes = c.outcomes;
        pauses.clear();
        helper.pings = 0;
        isHelperAvailable.store(true);
        capture = std::make_unique<geminor::testing::LogCapture>();
        auto& status = make();
        refreshAndWait();
        EXPECT_EQ(daemon->registerCalls, c.attempts);
        EXPECT_EQ(pauses, c.pauses);
        std::string log = newLog();
        std::size_t at = 0;
        for (const auto& line : c.lines) {
            auto found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(status.status.value(), c.published);
        EXPECT_EQ(helper.pings.load(), c.pinged ? 1 : 0);
        EXPECT_EQ(isHelperAvailable.load(), c.pinged);
        EXPECT_EQ(status.isCommunicating.value(), c.pinged);
    }
}

TEST_F(HelperStatusManagerTest, AFailedPingLeavesTheHelperUnavailable)
{
    struct Case {
        FakeHelper::Ping ping;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {FakeHelper::Ping::refuse, "Received ping response: success=false, message=refused"},
             {FakeHelper::Ping::noConnection, "Failed to create XPC proxy"},
             {FakeHelper::Ping::silent, "XPC Communication TIMEOUT after 0.2s"},
         }) {
        SCOPED_TRACE(c.line);
        helper.ping = c.ping;
        isHelperAvailable.store(true);
        capture = std::make_unique<geminor::testing::LogCapture>();
        HelperStatusManager::Options options;
        if (c.ping == FakeHelper::Ping::silent)
            options.pingTimeout = 0.2;
        auto& status = make(options);
        refreshAndWait();
        EXPECT_EQ(status.status.value(), DaemonStatus::enabled);
        EXPECT_FALSE(status.isCommunicating.value());
        EXPECT_FALSE(status.isHelperReady());
        EXPECT_FALSE(isHelperAvailable.load());
        std::string log = newLog();
        EXPECT_EQ(occurrences(log, c.line), 1);
        EXPECT_EQ(occurrences(log, "XPC Communication result: FAILED"), 1);
        EXPECT_TRUE(helper.sentHomes().empty());
    }
}

TEST_F(HelperStatusManagerTest, AReplyAfterTheTimeOutIsDropped)
{
    helper.ping = FakeHelper::Ping::late;
    helper.lateDelay = 1.0;
    HelperStatusManager::Options options;
    options.pingTimeout = 0.2;
    auto& status = make(options);
    refreshAndWait();  // the 0.2 s time-out finishes it
    EXPECT_FALSE(status.isCommunicating.value());
    MainExecutor::shared().pumpFor(1.2);  // the late answer arrives meanwhile
    EXPECT_FALSE(status.isCommunicating.value());
    EXPECT_FALSE(isHelperAvailable.load());
    EXPECT_TRUE(helper.sentHomes().empty());
    std::string log = newLog();
    EXPECT_EQ(occurrences(log, "XPC Communication TIMEOUT after 0.2s"), 1);
    EXPECT_EQ(occurrences(log, "Received ping response"), 0);
}

TEST_F(HelperStatusManagerTest, ARejectedHomeIsLoggedAndNotSentAgain)
{
    helper.initializeSucceeds = false;
    make();
    refreshAndWait();
    refreshAndWait();
    EXPECT_EQ(helper.sentHomes().size(), 1u);
    EXPECT_TRUE(MainExecutor::shared().pumpUntil(
        [&] { return newLog().find("Helper initialization failed: home rejected") != std::string::npos; }, 2));
}

TEST_F(HelperStatusManagerTest, OverlappingRefreshesSendTheHomeOnce)
{
    make();
    int done = 0;
    for (int i = 0; i < 4; ++i)
        manager->refreshStatus([&] { ++done; });
    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return done == 4; }, 5));
    EXPECT_EQ(helper.pings.load(), 4);
    EXPECT_EQ(helper.sentHomes().size(), 1u);
}

TEST_F(HelperStatusManagerTest, HelperNoticesRefreshAndANewHelperGetsTheHomeAgain)
{
    auto& status = make();
    refreshAndWait();
    ASSERT_EQ(helper.sentHomes().size(), 1u);

    struct Case {
        std::string notice;
        int pingsAfter;
        std::size_t homesAfter;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{
             {"app.norvale.geminor.helper.didBecomeInactive", 2, 1, "Received helper didBecomeInactive system notice"},
             {"app.norvale.geminor.helper.didBecomeActive", 3, 2, "Received helper didBecomeActive system notice"},
             {"app.norvale.geminor.helper.somethingElse", 3, 2, nullptr},
         }) {
        SCOPED_TRACE(c.notice);
        // Notices arrive on a thread of their own.
        std::thread([&] { status.handleHelperNotice(c.notice); }).join();
        MainExecutor::shared().pumpUntil(
            [&] { return helper.pings.load() == c.pingsAfter && !status.isRefreshing.value(); }, 2);
        MainExecutor::shared().pumpFor(0.05);
        EXPECT_EQ(helper.pings.load(), c.pingsAfter);
        EXPECT_EQ(helper.sentHomes().size(), c.homesAfter);
        if (c.line) {
            EXPECT_EQ(occurrences(newLog(), c.line), 1);
        }
    }
}

TEST_F(HelperStatusManagerTest, OnlyThisApplicationsActivationRefreshes)
{
    auto& status = make();
    struct Case {
        std::optional<std::string> identifier;
        int pings;
    };
    for (const Case& c : std::vector<Case>{{"org.example.other", 0}, {std::nullopt, 0}, {"app.norvale.geminor", 1}}) {
        SCOPED_TRACE(c.identifier.value_or("(none)"));
        status.handleApplicationActivation(c.identifier);
        MainExecutor::shared().pumpFor(0.05);
        EXPECT_EQ(helper.pings.load(), c.pings);
    }
}

TEST_F(HelperStatusManagerTest, RequestedRegistrationIsLoggedAndDoesNotRefresh)
{
    auto& status = make();
    daemon->statusValue = DaemonStatus::notRegistered;
    daemon->registerOutcomes = {{false, DaemonStatus::notRegistered}, {true, DaemonStatus::enabled}};
    status.requestRegistration();
    status.requestRegistration();
    MainExecutor::shared().pumpFor(0.05);
    EXPECT_EQ(helper.pings.load(), 0);
    EXPECT_EQ(status.status.value(), DaemonStatus::notRegistered);
    std::string log = newLog();
    EXPECT_EQ(occurrences(log, "Requesting helper registration/approval..."), 2);
    EXPECT_EQ(occurrences(log, "Registration failed: Operation not permitted (attempt 1)"), 1);
    EXPECT_EQ(occurrences(log, "Register call sent successfully."), 1);
}

TEST_F(HelperStatusManagerTest, AManagerGoneBeforeItsPingAnswersChangesNothing)
{
    helper.ping = FakeHelper::Ping::late;
    helper.lateDelay = 0.1;
    HelperStatusManager::Options options;
    options.pingTimeout = 1.0;
    make(options).refreshStatus();
    manager.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MainExecutor::shared().pumpFor(0.05);
    EXPECT_FALSE(isHelperAvailable.load());
}

TEST(HelperStatusManagerTexts, StatusDescriptions)
{
    struct Case {
        int status;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0, "Not Registered"},
                                           {1, "Enabled"},
                                           {2, "Requires Approval (Disabled in system settings)"},
                                           {3, "Not Found (Bundle issue?)"},
                                           {7, "Unknown (7)"},
                                           {-1, "Unknown (-1)"}}) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(HelperStatusManager::statusDescription(c.status), c.text);
    }
}
