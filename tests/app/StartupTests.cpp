#include "AppTestSupport.h"
#include "GeminorVersion.h"
#include "app/AppStartup.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>

using geminor::testing::readFile;
using geminor::testing::TemporaryHome;

namespace geminor::test {

namespace {

// A daemon registration with scripted answers.
class ScriptedDaemon final : public platform::DaemonService {
public:
    ScriptedDaemon(int initial, int failingRegistrations, bool unregisterFails)
        : status_(initial), failingRegistrations_(failingRegistrations), unregisterFails_(unregisterFails)
    {
    }

    platform::DaemonStatus status() override { return static_cast<platform::DaemonStatus>(status_); }
    platform::DaemonResult registerService() override
    {
        ++registrations;
        if (registrations <= failingRegistrations_)
            return platform::DaemonResult::failure("Authentication was dismissed");
        status_ = 1;
        return platform::DaemonResult::success();
    }
    platform::DaemonResult unregisterService() override
    {
        ++unregistrations;
        if (unregisterFails_)
            return platform::DaemonResult::failure("Unit is busy");
        status_ = 0;
        return platform::DaemonResult::success();
    }

    int registrations = 0;
    int unregistrations = 0;

private:
    int status_;
    int failingRegistrations_;
    bool unregisterFails_;
};

struct RecordingSleeper {
    void operator()(double seconds)
    {
        std::lock_guard lock(mutex);
        sleeps.push_back(seconds);
    }
    std::vector<double> recorded()
    {
        std::lock_guard lock(mutex);
        return sleeps;
    }
    std::mutex mutex;
    std::vector<double> sleeps;
};

}  // namespace

// Every initial status against each registration outcome: the exact log
// lines in order, the pauses, the status refresh, and the window after
// "Starting in window mode".
TEST(ApplicationStartup, RegistrationTable)
{
    enum class Outcome { firstSucceeds, threeFailures, unregisterFails };
    const char* names[] = {"notRegistered", "enabled", "requiresApproval", "notFound"};
    for (int status : {0, 1, 2, 3, 7}) {
        for (auto outcome : {Outcome::firstSucceeds, Outcome::threeFailures, Outcome::unregisterFails}) {
            SCOPED_TRACE("status " + std::to_string(status) + ", outcome " + std::to_string(static_cast<int>(outcome)));
            const std::string name = status <= 3 ? names[status] : "unknown";
            std::vector<geminor::testing::LogLine> expected = {
                {"INFO", "Helper initial status: " + std::to_string(status) + " (" + name + ")"}};
            std::vector<double> pauses;
            if (status == 1) {
                expected.push_back({"INFO", "Helper enabled, forcing restart for updates."});
                if (outcome == Outcome::unregisterFails)
                    expected.push_back({"ERROR", "Helper unregister failed: Unit is busy"});
                pauses.push_back(0.5);
            }
            if (outcome == Outcome::threeFailures) {
                for (int attempt = 1; attempt <= 3; ++attempt)
                    expected.push_back({"ERROR", "Helper register attempt " + std::to_string(attempt) +
                                                     " failed: Authentication was dismissed"});
                expected.push_back({"ERROR", "Helper registration failed after 3 attempts \u2014 helper will not be "
                                             "available this session"});
                pauses.insert(pauses.end(), {0.5, 1.0});
            } else {
                expected.push_back({"INFO", "Helper register() succeeded on attempt 1 \u2014 new status: 1 (enabled)"});
            }
            pauses.push_back(0.2);
            expected.push_back({"INFO", "Starting in window mode"});

            auto daemon = std::make_shared<ScriptedDaemon>(status, outcome == Outcome::threeFailures ? 3 : 0,
                                                           outcome == Outcome::unregisterFails);
            auto sleeper = std::make_shared<RecordingSleeper>();
            geminor::testing::LogCapture log;
            std::atomic<int> refreshes{0};
            bool announcedFirst = false;
            int shows = 0;
            app::AppStartup startup({.daemon = daemon,
                                     .sleep = [sleeper](double seconds) { (*sleeper)(seconds); },
                                     .refreshStatus = [&refreshes] { ++refreshes; },
                                     .showMainWindow =
                                         [&] {
                                             ++shows;
                                             announcedFirst = log.has("INFO", "Starting in window mode");
                                         },
                                     .windowDeadline = 30});
            startup.start();
            ASSERT_TRUE(waitFor([&] { return shows > 0; }));
            EXPECT_TRUE(announcedFirst);
            EXPECT_EQ(refreshes.load(), 1);
            EXPECT_EQ(log.lines(), expected);
            EXPECT_EQ(sleeper->recorded(), pauses);
            EXPECT_EQ(daemon->unregistrations, status == 1 ? 1 : 0);
            EXPECT_EQ(daemon->registrations, outcome == Outcome::threeFailures ? 3 : 1);
        }
    }
}

// A registration held up (an authentication prompt left open) does not keep
// the window from showing; it shows once.
TEST(ApplicationStartup, WindowShowsWhenRegistrationTakesTooLong)
{
    std::atomic<bool> release{false};
    geminor::testing::LogCapture log;
    int shows = 0;
    app::AppStartup startup({.daemon = nullptr,
                             .sleep = [](double) {},
                             .refreshStatus =
                                 [&release] {
                                     while (!release)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 },
                             .showMainWindow = [&shows] { ++shows; },
                             .windowDeadline = 0.3});
    bool finished = false;
    QObject::connect(&startup, &app::AppStartup::registrationFinished, [&finished] { finished = true; });
    const auto start = std::chrono::steady_clock::now();
    startup.start();
    ASSERT_TRUE(waitFor([&] { return shows > 0; }, 5));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    release = true;
    ASSERT_TRUE(waitFor([&] { return finished; }, 5));
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Starting in window mode"});
}

namespace {

// The program runs as an unprivileged user, so that its registration of the
// helper asks for authentication (and is refused) instead of changing this
// system as root would.
constexpr uid_t nobody = 65534;

void giveToNobody(const std::filesystem::path& folder)
{
    if (::geteuid() != 0)
        return;
    ::chown(folder.c_str(), nobody, nobody);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        ::lchown(entry.path().c_str(), nobody, nobody);
}

pid_t startProgram()
{
    std::vector<std::string> arguments;
    if (::geteuid() == 0)
        arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", GEMINOR_APP_BINARY};
    else
        arguments = {GEMINOR_APP_BINARY};
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto child = geminor::testing::detail::spawn(arguments, null, true);
    ::close(null);
    return child;
}

bool waitForText(const std::filesystem::path& file, const std::string& text, double seconds)
{
    return waitFor([&] { return readFile(file.string()).find(text) != std::string::npos; }, seconds);
}

}  // namespace

// The program writes its launch header and settings, opens its window and
// stays; a second start hands over to it and exits 0; SIGTERM quits through
// the database flush with 0.
TEST(Startup, RunsUntilAskedToQuitAndKeepsOneInstance)
{
    TemporaryHome home;
    const auto log = home.stateFolder() / "norvale" / "Geminor-app.log";
    const auto defaults = home.configFolder() / "app.norvale.geminor" / "defaults.json";
    giveToNobody(home.path());
    ::chmod(home.path().c_str(), 0755);

    const pid_t first = startProgram();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForText(log, "Starting in window mode", 20)) << readFile(log.string());
    auto text = readFile(log.string());
    EXPECT_EQ(text.rfind("\n" + std::string(80, '=') + "\nGeminor Started\n", 0), 0u) << text;
    EXPECT_NE(text.find(std::string("\nVersion: ") + geminor::kShortVersion + "\n"), std::string::npos);
    auto stored = nlohmann::json::parse(readFile(defaults.string()), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_TRUE(stored["app.norvale.geminor.preferences"]["preferences"]["manualScanDefaultsApplied"] == true);

    const pid_t second = startProgram();
    ASSERT_GT(second, 0);
    EXPECT_EQ(geminor::testing::detail::waitForExit(second), 0);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first instance keeps running";
    const auto after = readFile(log.string());
    EXPECT_EQ(after.find("Geminor Started", text.size()), std::string::npos) << "the second start opened no log";

    ::kill(first, SIGTERM);
    EXPECT_EQ(geminor::testing::detail::waitForExit(first), 0);
    EXPECT_NE(readFile(log.string()).find("[INFO] DB writes flushed, proceeding with quit"), std::string::npos)
        << readFile(log.string());
}

}  // namespace geminor::test
