/*
 * Drives a HelperStatusManager against a scripted daemon and a scripted helper link, then checks
 * what it publishes, what it logs and how often it called them. A test sets the script, calls
 * make() to build a manager on both fakes, and triggers a refresh, a registration or a notice. The
 * helper answers from threads of its own, while completions run when the test thread pumps the
 * main executor. A script must therefore be set before the call that reads it, and
 * waitForAnswers() must precede checks on lines that such a thread logs.
 */
#include "foundation/HelperAvailability.h"
#include "foundation/HelperDaemon.h"
#include "foundation/HelperStatusManager.h"
#include "foundation/LogManager.h"
#include "platform/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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
    // Locked because a test changes statusValue between refreshes while a manager holds this
    // daemon.
    DaemonStatus status() override
    {
        std::lock_guard lock(mutex);
        return statusValue;
    }
    // Takes the next scripted outcome from the front of the queue. With the queue empty it fails,
    // so a registration that a test did not plan for cannot pass as a success.
    DaemonResult registerService() override
    {
        std::lock_guard lock(mutex);
        // Counted before the outcome is looked at, so failed calls count too and the first failure
        // reads "attempt 1".
        ++registerCalls;
        if (registerOutcomes.empty())
            return DaemonResult::failure("nothing scripted");
        // The pair is copied out, which keeps both values valid after pop_front() destroys the
        // element.
        auto [succeeds, statusAfter] = registerOutcomes.front();
        registerOutcomes.pop_front();
        // A failure leaves statusValue as it was; the status in the pair is used for a success
        // only.
        if (!succeeds) {
            auto failure = DaemonResult::failure("Operation not permitted (attempt " + std::to_string(registerCalls) + ")");
            failure.declined = declines;
            return failure;
        }
        statusValue = statusAfter;
        return DaemonResult::success();
    }
    DaemonResult unregisterService() override { return DaemonResult::success(); }

    std::mutex mutex;
    DaemonStatus statusValue = DaemonStatus::enabled;
    std::deque<std::pair<bool, DaemonStatus>> registerOutcomes;
    int registerCalls = 0;
    bool declines = false;  // a failure is the user's refusal
};

// A helper link whose answers the test scripts; answers come from another thread.
struct ScriptedHelper {
    // answer, refuse and late use the reply callback, noConnection and notAuthorised the other
    // one. silent calls neither, which leaves the manager to its time-out.
    enum class Ping { answer, refuse, noConnection, notAuthorised, silent, late };

    std::mutex mutex;
    Ping ping = Ping::answer;
    bool initializeSucceeds = true;
    // Atomic because tests read it without taking the mutex.
    std::atomic<int> pings{0};
    std::vector<std::string> homes;
    // Guarded by the mutex. A std::thread destroyed while still joinable ends the process, so
    // waitForAnswers() has to join whatever is put here.
    std::vector<std::thread> threads;
    // Late answers wait until the test lets them go.
    std::condition_variable lateReleased;
    // Stays true once set, so a late ping that arrives after the release goes straight through.
    bool releaseLate = false;

    // The release has to come first: joining a thread that still waits for it would block for
    // ever. Joining here also keeps the threads from using this object after it is gone.
    ~ScriptedHelper()
    {
        releaseLateAnswers();
        waitForAnswers();
    }

    // Lets every late answer, given or still to come, go out.
    void releaseLateAnswers()
    {
        std::lock_guard lock(mutex);
        releaseLate = true;
        lateReleased.notify_all();
    }

    // Waits until every answer sent so far has been delivered, including the
    // ones that answering starts (a ping's answer sends the home).
    void waitForAnswers()
    {
        // One round is not enough: a joined ping thread may have called initialize, which adds
        // another thread. The loop ends when a round finds nothing new.
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard lock(mutex);
                // The threads are taken out under the lock but joined without it. They may need
                // the mutex themselves, at the late gate or in initialize, and would deadlock with
                // a joiner that held it.
                running.swap(threads);
            }
            if (running.empty())
                return;
            for (auto& thread : running)
                thread.join();
        }
    }

    // The callbacks keep a pointer to this object, so it must outlive the managers that are given
    // the link.
    HelperStatusManager::HelperLink link()
    {
        HelperStatusManager::HelperLink link;
        link.ping = [this](HelperStatusManager::Reply reply,
                           std::function<void(HelperStatusManager::NoConnection)> noConnection) {
            // Counted before any answer, so silent and late pings count as well.
            ++pings;
            std::lock_guard lock(mutex);
            // Copied while the lock is held, so a script changed afterwards does not alter a ping
            // already on its way.
            Ping behaviour = ping;
            // The callbacks are captured by copy because the thread runs on after this call has
            // returned and its parameters are gone.
            threads.emplace_back([=, this] {
                if (behaviour == Ping::late) {
                    std::unique_lock gate(mutex);
                    // Waiting gives up the mutex, so other calls go on meanwhile. The condition is
                    // checked first, so a release that came before the wait is not missed.
                    lateReleased.wait(gate, [this] { return releaseLate; });
                }
                // The gate's lock has ended by here. That matters because a reply may lead to
                // initialize, which locks the same mutex on this thread.
                switch (behaviour) {
                case Ping::answer:
                case Ping::late:
                    reply(true, "Helper tool is responding correctly");
                    break;
                case Ping::refuse:
                    reply(false, "refused");
                    break;
                case Ping::noConnection:
                    noConnection(HelperStatusManager::NoConnection::unreachable);
                    break;
                case Ping::notAuthorised:
                    noConnection(HelperStatusManager::NoConnection::notAuthorised);
                    break;
                case Ping::silent:
                    break;
                }
            });
        };
        link.initialize = [this](const std::string& home, HelperStatusManager::Reply reply) {
            std::lock_guard lock(mutex);
            // Recorded before the reply is sent, so a home that is then rejected still counts as
            // sent.
            homes.push_back(home);
            bool succeeds = initializeSucceeds;
            threads.emplace_back([=] { reply(succeeds, succeeds ? "" : "home rejected"); });
        };
        return link;
    }

    // Returns a copy made under the lock, as another thread may be adding a home at the same
    // moment.
    std::vector<std::string> sentHomes()
    {
        std::lock_guard lock(mutex);
        return homes;
    }
};

using geminor::testing::kPatience;
// The ping time-out of tests in which the helper answers: long enough that an
// answer always comes first, however busy the machine.
constexpr double kAnswerTimeout = 60;
// The ping time-out of tests that wait for the time-out.
constexpr double kShortTimeout = 0.2;

// Holds the fakes, the manager and the log capture of one test. The manager is declared after the
// helper whose callbacks it uses, and TearDown destroys it before any other member goes.
class HelperStatusManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tasks left over from an earlier test are dropped before this thread takes the executor
        // over; otherwise the first pump would run them here.
        MainExecutor::shared().discardAll();
        MainExecutor::shared().bindToCurrentThread();
        // Without this, messages logged at debug level would be dropped before a test could look
        // for them.
        LogManager::shared().setDebugEnabled(true);
        capture = std::make_unique<geminor::testing::LogCapture>();
        // This flag belongs to the whole process, so the value left by the previous test is
        // cleared.
        isHelperAvailable.store(false);
    }
    void TearDown() override { manager.reset(); }

    // Builds a manager on the current daemon and helper and replaces the previous one. A test that
    // swaps in another FakeDaemon must do so before this call, since an existing manager keeps the
    // one it was given.
    HelperStatusManager& make(HelperStatusManager::Options options = {})
    {
        // A time-out of exactly 2.0 is taken as not chosen and becomes 60 seconds; another value,
        // such as 0.2, is kept.
        options.pingTimeout = options.pingTimeout == 2.0 ? kAnswerTimeout : options.pingTimeout;
        manager = std::make_unique<HelperStatusManager>(daemon, helper.link(), std::move(options));
        // Counts the changes back to false. Notices and activations take no completion callback,
        // so this is how a test sees that a refresh they started has ended.
        manager->isRefreshing.subscribe([this](bool refreshing) { finishedRefreshes += refreshing ? 0 : 1; });
        return *manager;
    }

    // Refreshes and pumps the main thread until the refresh has published.
    void refreshAndWait()
    {
        // The completion runs on this thread, inside the pump, so a plain bool is enough.
        bool done = false;
        manager->refreshStatus([&] { done = true; });
        ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return done; }, kPatience));
        // By the time the completion has run, the manager must no longer say that it is
        // refreshing.
        EXPECT_FALSE(manager->isRefreshing.value());
    }

    static HelperStatusManager::Options withPingTimeout(double seconds)
    {
        HelperStatusManager::Options options;
        options.pingTimeout = seconds;
        return options;
    }

    // The log since the capture began, one "[LEVEL] message" line each.
    std::string newLog() const
    {
        // The level is part of the text, so a test can search for "[ERROR]" as well as for a
        // message.
        std::string text;
        for (const auto& line : capture->lines())
            text += "[" + line.level + "] " + line.message + "\n";
        return text;
    }

    static int occurrences(const std::string& text, const std::string& what)
    {
        int count = 0;
        // The search goes on one character after each match, so overlapping matches count: "aa" is
        // found twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    ScriptedHelper helper;
    std::unique_ptr<HelperStatusManager> manager;
    int finishedRefreshes = 0;  // isRefreshing set back to false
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
    // The home sent is the process's own HOME, read here in the same way for comparison.
    EXPECT_EQ(helper.sentHomes(), std::vector<std::string>{std::getenv("HOME")});

    // The second refresh pings again but sends no home, as this helper already has it.
    refreshAndWait();
    EXPECT_EQ(helper.pings.load(), 2);
    EXPECT_EQ(helper.sentHomes().size(), 1u);

    helper.waitForAnswers();  // the home's reply arrives on a thread of its own
    std::string log = newLog();
    EXPECT_EQ(occurrences(log, "DaemonService Status = Enabled"), 2);
    EXPECT_EQ(occurrences(log, "Received ping response: success=true, message=Helper tool is responding correctly"), 2);
    EXPECT_EQ(occurrences(log, "XPC Communication result: SUCCESS"), 2);
    EXPECT_EQ(occurrences(log, std::string("Helper initialized with user home: ") + std::getenv("HOME")), 1);
    EXPECT_EQ(occurrences(log, "Full Disk Access"), 0) << "no such check here";
    EXPECT_EQ(daemon->registerCalls, 0);
}

// A refresh asks for no administrator rights: whatever the status, it never
// registers; it calls the helper only when the daemon is enabled and the
// user wants the helper used, so a helper switched off leaves no connection
// errors in the log.
TEST_F(HelperStatusManagerTest, ARefreshNeverRegistersAndCallsOnlyAWantedHelper)
{
    // The texts in lines must appear in the given order; pinged also gives the expected
    // availability and communication state.
    struct Case {
        const char* name;
        DaemonStatus initial;
        bool wanted;
        std::vector<std::string> lines;
        bool pinged;
    };
    std::vector<Case> cases = {
        {"not registered", DaemonStatus::notRegistered, true,
         {"DaemonService Status = Not Registered", "Service not enabled (Status: 0). Not connecting to the helper's socket."},
         false},
        {"requires approval", DaemonStatus::requiresApproval, true,
         {"DaemonService Status = Requires Approval (Disabled in system settings)",
          "Service not enabled (Status: 2). Not connecting to the helper's socket."},
         false},
        {"not found", DaemonStatus::notFound, true,
         {"DaemonService Status = Not Found (Bundle issue?)",
          "Service not enabled (Status: 3). Not connecting to the helper's socket."},
         false},
        {"enabled and wanted", DaemonStatus::enabled, true, {"XPC Communication result: SUCCESS"}, true},
        {"enabled, switched off", DaemonStatus::enabled, false,
         {"Helper not in use (switched off in Settings). Not connecting to the helper's socket."}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon = std::make_shared<FakeDaemon>();
        daemon->statusValue = c.initial;
        // The scripted registration would succeed, so a refresh that registered would show up
        // twice: in registerCalls and in a status turned to enabled.
        daemon->registerOutcomes = {{true, DaemonStatus::enabled}};
        helper.pings = 0;
        // The helper does not answer: a ping would leave its errors in the log.
        helper.ping = ScriptedHelper::Ping::noConnection;
        if (c.pinged)
            helper.ping = ScriptedHelper::Ping::answer;
        // Starts as true, so the cases without a ping show that the flag is lowered and not merely
        // left at false.
        isHelperAvailable.store(true);
        // A new capture for each case, since the counts below must not include lines of the case
        // before.
        capture = std::make_unique<geminor::testing::LogCapture>();
        HelperStatusManager::Options options;
        // The bool is copied into the callback because the manager lives until TearDown, longer
        // than the table of cases.
        options.helperWanted = [wanted = c.wanted] { return wanted; };
        auto& status = make(std::move(options));
        refreshAndWait();
        EXPECT_EQ(daemon->registerCalls, 0);
        std::string log = newLog();
        // Each search begins where the previous text was found, which checks the order. After a
        // miss the position stays put, so the remaining texts are still looked for.
        std::size_t at = 0;
        for (const auto& line : c.lines) {
            auto found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(occurrences(log, "[ERROR]"), 0) << log;
        EXPECT_EQ(status.status.value(), c.initial);
        EXPECT_EQ(helper.pings.load(), c.pinged ? 1 : 0);
        EXPECT_EQ(isHelperAvailable.load(), c.pinged);
        EXPECT_EQ(status.isCommunicating.value(), c.pinged);
        // Found so again, it is not told again.
        refreshAndWait();
        // Only the untried cases are checked for silence: a ping that succeeds logs its result at
        // each refresh.
        if (!c.pinged) {
            EXPECT_EQ(occurrences(newLog(), c.lines.back()), 1) << newLog();
        }
    }
}

// That the helper is not tried is told when the status turns so, not at
// every check: once, and again after the helper was in use in between.
TEST_F(HelperStatusManagerTest, TheHelperNotTriedIsToldOnceEachTimeItTurnsSo)
{
    const std::string notTried = "Service not enabled (Status: 0). Not connecting to the helper's socket.";
    daemon->statusValue = DaemonStatus::notRegistered;
    capture = std::make_unique<geminor::testing::LogCapture>();
    make();
    // Three checks with the same status must give one line between them.
    for (int check = 0; check < 3; ++check)
        refreshAndWait();
    EXPECT_EQ(occurrences(newLog(), notTried), 1) << newLog();
    {
        // From here on a manager holds the daemon, so its status is changed under the lock.
        std::lock_guard lock(daemon->mutex);
        daemon->statusValue = DaemonStatus::enabled;
    }
    refreshAndWait();
    {
        std::lock_guard lock(daemon->mutex);
        daemon->statusValue = DaemonStatus::notRegistered;
    }
    refreshAndWait();
    refreshAndWait();
    // One line from the first three checks and one from the last two: being enabled in between
    // makes the message due again.
    EXPECT_EQ(occurrences(newLog(), notTried), 2) << newLog();
}

// "Enable Helper" asks only for a helper that is installed and not enabled,
// also after an earlier refusal; a refusal is remembered, a success clears it.
TEST_F(HelperStatusManagerTest, RequestedRegistrationAsksOnlyWhenItCanHelpAndRemembersARefusal)
{
    // Declared before the defaults, so the folder is removed only after the object that uses a
    // file in it is gone.
    geminor::testing::TempFolder temp;
    platform::UserDefaults defaults(temp.path() / "defaults.json");
    // declines marks a scripted failure as the user's refusal. declinedBefore and declinedAfter
    // are what the defaults remember before and after the request.
    struct Case {
        const char* name;
        DaemonStatus initial;
        bool succeeds;
        bool declines;
        bool declinedBefore;
        int calls;
        const char* line;
        bool declinedAfter;
    };
    // A failure that is no refusal leaves the memory unchanged: in the last case an earlier
    // refusal is still remembered afterwards. Where the helper is enabled or not installed, the
    // daemon is not asked, although a success is scripted.
    const Case cases[] = {
        {"enabled", DaemonStatus::enabled, true, false, false, 0, "Helper already enabled: nothing to register.", false},
        {"not installed", DaemonStatus::notFound, true, false, false, 0,
         "Registration failed: the helper is not installed", false},
        {"the user declines", DaemonStatus::notRegistered, false, true, false, 1,
         "Registration failed: Operation not permitted (attempt 1)", true},
        {"asked again after a refusal, granted", DaemonStatus::notRegistered, true, false, true, 1,
         "Register call sent successfully.", false},
        {"fails otherwise", DaemonStatus::notRegistered, false, false, true, 1,
         "Registration failed: Operation not permitted (attempt 1)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.declinedBefore)
            rememberHelperRegistration(defaults, [] { auto r = DaemonResult::failure("x"); r.declined = true; return r; }());
        else
            rememberHelperRegistration(defaults, DaemonResult::success());
        daemon = std::make_shared<FakeDaemon>();
        daemon->statusValue = c.initial;
        daemon->registerOutcomes = {{c.succeeds, DaemonStatus::enabled}};
        daemon->declines = c.declines;
        capture = std::make_unique<geminor::testing::LogCapture>();
        HelperStatusManager::Options options;
        options.defaults = &defaults;
        // Nothing is pumped before the checks, so the daemon call, the log line and the remembered
        // answer must be complete when this returns.
        make(std::move(options)).requestRegistration();
        EXPECT_EQ(daemon->registerCalls, c.calls);
        EXPECT_EQ(occurrences(newLog(), c.line), 1) << newLog();
        EXPECT_EQ(helperRegistrationDeclined(defaults), c.declinedAfter);
        EXPECT_EQ(helper.pings.load(), 0) << "the request does not refresh";
    }
}

TEST_F(HelperStatusManagerTest, AFailedPingLeavesTheHelperUnavailable)
{
    // authorised is true unless a case says otherwise: being refused, unreachable or timed out is
    // no statement about authorisation.
    struct Case {
        ScriptedHelper::Ping ping;
        double timeout;
        std::string line;
        bool authorised = true;
    };
    for (const Case& c : std::vector<Case>{
             {ScriptedHelper::Ping::refuse, kAnswerTimeout, "Received ping response: success=false, message=refused"},
             {ScriptedHelper::Ping::noConnection, kAnswerTimeout, "Failed to create XPC proxy"},
             {ScriptedHelper::Ping::notAuthorised, kAnswerTimeout, HelperStatusManager::notAuthorisedText, false},
             {ScriptedHelper::Ping::silent, kShortTimeout, "XPC Communication TIMEOUT after 0.2s"},
         }) {
        SCOPED_TRACE(c.line);
        helper.ping = c.ping;
        // Starts as true, so the check below proves that a failed ping withdraws it.
        isHelperAvailable.store(true);
        capture = std::make_unique<geminor::testing::LogCapture>();
        auto& status = make(withPingTimeout(c.timeout));
        refreshAndWait();
        EXPECT_EQ(status.status.value(), DaemonStatus::enabled);
        EXPECT_FALSE(status.isCommunicating.value());
        EXPECT_FALSE(status.isHelperReady());
        EXPECT_FALSE(isHelperAvailable.load());
        EXPECT_EQ(status.isAuthorised.value(), c.authorised);
        std::string log = newLog();
        EXPECT_EQ(occurrences(log, c.line), 1);
        EXPECT_EQ(occurrences(log, "XPC Communication result: FAILED"), 1);
        // The home goes only to a helper that has answered well.
        EXPECT_TRUE(helper.sentHomes().empty());
    }
}

TEST_F(HelperStatusManagerTest, AReplyAfterTheTimeOutIsDropped)
{
    helper.ping = ScriptedHelper::Ping::late;
    auto& status = make(withPingTimeout(kShortTimeout));
    refreshAndWait();  // the time-out finishes it
    EXPECT_FALSE(status.isCommunicating.value());
    // Releasing and then joining makes sure the late reply has really been given before the
    // checks; otherwise they could pass just because it was still waiting.
    helper.releaseLateAnswers();
    helper.waitForAnswers();
    MainExecutor::shared().pumpFor(0.05);  // whatever the late answer posted runs
    EXPECT_FALSE(status.isCommunicating.value());
    EXPECT_FALSE(isHelperAvailable.load());
    EXPECT_TRUE(helper.sentHomes().empty());
    std::string log = newLog();
    EXPECT_EQ(occurrences(log, "XPC Communication TIMEOUT after 0.2s"), 1);
    // The late answer must not even be logged, since the time-out has already settled this ping.
    EXPECT_EQ(occurrences(log, "Received ping response"), 0);
}

TEST_F(HelperStatusManagerTest, ARejectedHomeIsLoggedAndNotSentAgain)
{
    helper.initializeSucceeds = false;
    make();
    refreshAndWait();
    refreshAndWait();
    // A rejected home counts as sent: the second refresh does not try it again.
    EXPECT_EQ(helper.sentHomes().size(), 1u);
    // The rejection comes on a separate thread, so it is joined before its log line is looked for.
    helper.waitForAnswers();
    EXPECT_EQ(occurrences(newLog(), "Helper initialization failed: home rejected"), 1);
}

TEST_F(HelperStatusManagerTest, OverlappingRefreshesSendTheHomeOnce)
{
    make();
    int done = 0;
    // The refreshes are started without pumping in between, so they overlap. None is merged into
    // another: four pings and four completions are expected, but a single home.
    for (int i = 0; i < 4; ++i)
        manager->refreshStatus([&] { ++done; });
    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return done == 4; }, kPatience));
    EXPECT_EQ(helper.pings.load(), 4);
    EXPECT_EQ(helper.sentHomes().size(), 1u);
}

TEST_F(HelperStatusManagerTest, HelperNoticesRefreshAndANewHelperGetsTheHomeAgain)
{
    auto& status = make();
    refreshAndWait();
    ASSERT_EQ(helper.sentHomes().size(), 1u);

    // Pings and homes are running totals that start at 1 and 1 after the first refresh. Becoming
    // inactive adds a ping (2 and 1), becoming active a ping and a home (3 and 2). A null line
    // marks a notice to be ignored.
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
        const int finishedBefore = finishedRefreshes;
        // Joined at once: the notice is handled off the main thread, but the refresh it asks for
        // finishes only when this thread pumps.
        std::thread([&] { status.handleHelperNotice(c.notice); }).join();
        if (c.line) {
            ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return finishedRefreshes > finishedBefore; }, kPatience));
        }
        // Pumps a little longer, so that a second refresh, or one for the ignored notice, would
        // show in the counts.
        MainExecutor::shared().pumpFor(0.05);
        EXPECT_EQ(finishedRefreshes, finishedBefore + (c.line ? 1 : 0));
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
    // pings is a running total over one manager: it stays 0 for a foreign and for a missing
    // identifier and rises only with the application's own.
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
    // The first request fails and the second succeeds, so both log lines come from one manager.
    daemon->registerOutcomes = {{false, DaemonStatus::notRegistered}, {true, DaemonStatus::enabled}};
    status.requestRegistration();
    status.requestRegistration();
    MainExecutor::shared().pumpFor(0.05);
    EXPECT_EQ(helper.pings.load(), 0);
    // The daemon says enabled by now, but the published value has not followed, because no refresh
    // has read it.
    EXPECT_EQ(status.status.value(), DaemonStatus::notRegistered);
    std::string log = newLog();
    EXPECT_EQ(occurrences(log, "Requesting helper registration/approval..."), 2);
    EXPECT_EQ(occurrences(log, "Registration failed: Operation not permitted (attempt 1)"), 1);
    EXPECT_EQ(occurrences(log, "Register call sent successfully."), 1);
}

TEST_F(HelperStatusManagerTest, AManagerGoneBeforeItsPingAnswersChangesNothing)
{
    helper.ping = ScriptedHelper::Ping::late;
    // make() turns the default time-out into 60 seconds, so the ping is still open when the
    // manager goes, and only the late reply can arrive afterwards.
    make().refreshStatus();
    manager.reset();
    helper.releaseLateAnswers();
    // Delivers the reply to callbacks whose manager no longer exists; they must cope with that and
    // leave the shared flag alone.
    helper.waitForAnswers();
    MainExecutor::shared().pumpFor(0.05);
    EXPECT_EQ(helper.pings.load(), 1);
    EXPECT_FALSE(isHelperAvailable.load());
}

TEST(HelperStatusManagerTexts, StatusDescriptions)
{
    struct Case {
        int status;
        const char* text;
    };
    // 0 to 3 are the numbers that the "Status:" log lines show. Any number without a text,
    // negative ones included, is printed as it is.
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
