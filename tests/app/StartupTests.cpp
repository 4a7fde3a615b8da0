#include "AppTestSupport.h"
#include "GeminorVersion.h"
#include "app/AppStartup.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "platform/UserDefaults.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/wait.h>

using geminor::testing::readFile;
using geminor::testing::TemporaryHome;

namespace geminor::test {

namespace {

// A daemon registration with scripted answers.
class ScriptedDaemon final : public platform::DaemonService {
public:
    enum class Outcome { succeeds, declined, fails };

    ScriptedDaemon(int initial, Outcome outcome) : status_(initial), outcome_(outcome) {}

    platform::DaemonStatus status() override { return static_cast<platform::DaemonStatus>(status_.load()); }
    platform::DaemonResult registerService() override
    {
        ++registrations;
        if (outcome_ == Outcome::succeeds) {
            status_ = 1;
            return platform::DaemonResult::success();
        }
        auto failure = platform::DaemonResult::failure(outcome_ == Outcome::declined ? "pkexec failed: dismissed"
                                                                                   : "install failed: disk full");
        failure.declined = outcome_ == Outcome::declined;
        return failure;
    }
    platform::DaemonResult unregisterService() override
    {
        ++unregistrations;
        status_ = 0;
        return platform::DaemonResult::success();
    }

    std::atomic<int> registrations{0};
    std::atomic<int> unregistrations{0};

private:
    std::atomic<int> status_;
    Outcome outcome_;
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

// The start asks for administrator rights at most once, and only for an
// installed helper that is not registered, that the user has not declined
// before and that Settings' helper switch wants used: an enabled helper is left as it is (never unregistered and
// registered anew), one not installed or disabled by the administrator is not
// registered. The exact log lines in order, the one pause, the status refresh,
// the remembered refusal, and the window after "Starting in window mode".
TEST(ApplicationStartup, RegistrationTable)
{
    using Outcome = ScriptedDaemon::Outcome;
    const char* names[] = {"notRegistered", "enabled", "requiresApproval", "notFound"};
    geminor::testing::TempFolder temp;
    for (int status : {0, 1, 2, 3, 7}) {
        for (auto outcome : {Outcome::succeeds, Outcome::declined, Outcome::fails}) {
            for (bool declinedBefore : {false, true}) {
                for (bool switchedOn : {true, false}) {
                    SCOPED_TRACE("status " + std::to_string(status) + ", outcome " +
                                 std::to_string(static_cast<int>(outcome)) + (declinedBefore ? ", declined before" : "") +
                                 (switchedOn ? "" : ", helper switched off"));
                    const std::string name = status <= 3 ? names[status] : "unknown";
                    std::vector<geminor::testing::LogLine> expected = {
                        {"INFO", "Helper initial status: " + std::to_string(status) + " (" + name + ")"}};
                    const bool asks = switchedOn && status == 0 && !declinedBefore;
                    if (!switchedOn)
                        expected = {{"INFO", "Helper not in use (switched off in Settings): not registering it."}};
                    else if (status == 1)
                        expected.push_back({"INFO", "Helper enabled: nothing to register."});
                    else if (status == 2)
                        expected.push_back({"INFO", "Helper disabled by the administrator: not registering it."});
                    else if (status == 3)
                        expected.push_back({"INFO", "Helper not installed: nothing to register."});
                    else if (status == 0 && declinedBefore)
                        expected.push_back({"INFO", "Helper registration was declined earlier: not asking again "
                                                    "(Settings \u25b8 Advanced can enable the helper)."});
                    else if (asks && outcome == Outcome::succeeds)
                        expected.push_back({"INFO", "Helper register() succeeded \u2014 new status: 1 (enabled)"});
                    else if (asks)
                        expected.push_back(
                            {"ERROR", std::string("Helper registration failed: ") +
                                          (outcome == Outcome::declined ? "pkexec failed: dismissed" : "install failed: disk full") +
                                          " \u2014 helper will not be available this session"});
                    expected.push_back({"INFO", "Starting in window mode"});

                    platform::UserDefaults defaults(temp.path() / "defaults.json");
                    defaults.remove("helperRegistrationDeclined");
                    if (declinedBefore)
                        defaults.set("helperRegistrationDeclined", true);
                    auto daemon = std::make_shared<ScriptedDaemon>(status, outcome);
                    auto sleeper = std::make_shared<RecordingSleeper>();
                    geminor::testing::LogCapture log;
                    std::atomic<int> refreshes{0};
                    bool announcedFirst = false;
                    int shows = 0;
                    app::AppStartup startup({.daemon = daemon,
                                             .helperWanted = [switchedOn] { return switchedOn; },
                                             .defaults = &defaults,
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
                    EXPECT_EQ(sleeper->recorded(), std::vector<double>{0.2});
                    EXPECT_EQ(daemon->unregistrations.load(), 0);
                    EXPECT_EQ(daemon->registrations.load(), asks ? 1 : 0);
                    const bool declinedAfter = asks ? outcome == Outcome::declined : declinedBefore;
                    EXPECT_EQ(defaults.boolean("helperRegistrationDeclined").value_or(false), declinedAfter);
                }
            }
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
    ASSERT_TRUE(waitFor([&] { return shows > 0; }, geminor::testing::kPatience));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    release = true;
    ASSERT_TRUE(waitFor([&] { return finished; }, geminor::testing::kPatience));
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Starting in window mode"});
}

namespace {

// The program runs as an unprivileged user, so that its registration of the
// helper asks for authentication (and is refused) instead of changing this
// system as root would.
using geminor::testing::nobody;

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
    // The helper switch is off in a new account's settings: the start asks
    // for no rights, and does not even look at the helper's registration.
    EXPECT_NE(text.find("[INFO] Helper not in use (switched off in Settings): not registering it."), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Helper initial status"), std::string::npos) << text;
    EXPECT_EQ(text.find("Helper register"), std::string::npos) << text;
    EXPECT_EQ(text.find("Helper registration failed"), std::string::npos) << text;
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

namespace {

// The exit status of `child` once it ended within `seconds`; none (and the
// child killed) when it was still running.
std::optional<int> exitStatusWithin(pid_t child, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            geminor::testing::detail::waitForExit(child);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Without a runtime folder the program keeps its socket in a folder of its
// own in the temporary folder; once it quit, nothing of it is left there.
TEST(Startup, WithoutARuntimeFolderLeavesNothingInTheTemporaryFolder)
{
    TemporaryHome home;
    const auto log = home.stateFolder() / "norvale" / "Geminor-app.log";
    giveToNobody(home.path());
    ::chmod(home.path().c_str(), 0755);
    // A short name: the instance's socket lies two folders below it, and a
    // socket's path may not be longer than 107 bytes.
    geminor::testing::TempFolder temporary("gp");
    ::chmod(temporary.path().c_str(), 01777);
    geminor::testing::ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", std::nullopt);
    environment.set("TMPDIR", temporary.path().string());

    const pid_t first = startProgram();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForText(log, "Starting in window mode", 20)) << readFile(log.string());
    EXPECT_EQ(readFile(log.string()).find("Single-instance socket unavailable"), std::string::npos)
        << readFile(log.string());
    const pid_t second = startProgram();
    ASSERT_GT(second, 0);
    EXPECT_EQ(exitStatusWithin(second, geminor::testing::kPatience), 0) << "the first instance took the second start";
    ::kill(first, SIGTERM);
    EXPECT_EQ(exitStatusWithin(first, geminor::testing::kPatience), 0);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path()))
        left.push_back(entry.path().lexically_relative(temporary.path()).string());
    EXPECT_EQ(left, std::vector<std::string>{});
}


// A first instance that is stopped (or too busy to answer) is still the
// instance: a second start waits for its answer, then ends with 1 instead of
// taking its place; once it runs again, a later start hands over to it.
TEST(Startup, AStoppedFirstInstanceKeepsItsPlace)
{
    TemporaryHome home;
    const auto log = home.stateFolder() / "norvale" / "Geminor-app.log";
    giveToNobody(home.path());
    ::chmod(home.path().c_str(), 0755);

    const pid_t first = startProgram();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForText(log, "Starting in window mode", 20)) << readFile(log.string());
    const auto text = readFile(log.string());
    ASSERT_EQ(::kill(first, SIGSTOP), 0);

    const pid_t second = startProgram();
    ASSERT_GT(second, 0);
    const auto secondStatus = exitStatusWithin(second, 20);
    ASSERT_EQ(::kill(first, SIGCONT), 0);
    EXPECT_EQ(secondStatus, std::optional<int>(1)) << "the second start ends without taking the first one's place";
    EXPECT_EQ(readFile(log.string()).find("Geminor Started", text.size()), std::string::npos)
        << "the second start opened no log";

    const pid_t third = startProgram();
    ASSERT_GT(third, 0);
    EXPECT_EQ(exitStatusWithin(third, 20), std::optional<int>(0)) << "the first instance still answers";
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first instance keeps running";

    ::kill(first, SIGTERM);
    EXPECT_EQ(geminor::testing::detail::waitForExit(first), 0);
}

}  // namespace geminor::test
