/*
 * Tests how programs are run and how a root helper is registered, started on demand and removed,
 * once through a JSON record on disk and once through systemd units. The record tests work on real
 * files and processes: a fixture builds a small program and a configuration, and the privileged
 * commands are counted as they run. The systemd tests run nothing, since their runners note each
 * command and return a scripted answer. In both, a configuration must be complete before a service
 * is built from it, and the command lists are shared with the runners so that a test can read them
 * afterwards.
 */
#include "platform/DaemonService.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace geminor::platform;
using geminor::testing::readFile;
using geminor::testing::TempFolder;

namespace {

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// is set and before anything runs the program. Writing over an existing file keeps its owner,
// which is why a caller that changed the owner has to set it back itself.
void writeExecutable(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
}

// Counts the privileged commands and runs them for real (the tests run as root).
struct CountingRunner {
    // Shared, because the runner is handed on by value inside a std::function: every copy of it
    // appends to this one list, which the test reads.
    std::shared_ptr<std::vector<std::vector<std::string>>> commands = std::make_shared<std::vector<std::vector<std::string>>>();
    PrivilegedRunner runner()
    {
        // Captures the pointer rather than this object, so the runner stays usable for as long as
        // any copy of it exists.
        return [commands = commands](const std::vector<std::string>& argv) {
            commands->push_back(argv);
            return runProcess(argv);
        };
    }
};

class RecordDaemonServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the unset paths
        // and configuration below are not used.
        if (::geteuid() != 0)
            GTEST_SKIP() << "registration records are root's; these tests run as root";
        program = temp.path() / "fake-helper";
        marker = temp.path() / "launches";
        // Each launch leaves one line, so a test can count launches.
        writeExecutable(program, "#!/bin/sh\necho launched >> \"$1\"\n");
        configuration.program = program.string();
        configuration.arguments = {marker.string()};
        configuration.registrationFolder = (temp.path() / "daemons").string();
        configuration.socketPath = (temp.path() / "helper.sock").string();
        configuration.privilegedRunner = counting.runner();
    }

    // Counts line ends, one per launch. Before the first launch there is no marker file, and the
    // status test expects 0 for that.
    std::size_t launches() const
    {
        std::string text = readFile(marker);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // Waits for at least this many launches, so it cannot show that there were no more. A test
    // that needs an exact number has to compare launches() as well.
    bool waitForLaunches(std::size_t count) const
    {
        return geminor::testing::waitUntil([&] { return launches() >= count; });
    }

    TempFolder temp;
    fs::path program;
    fs::path marker;
    CountingRunner counting;
    DaemonService::Configuration configuration;
};

}  // namespace

TEST(Subprocess, RunsAProgramAndCollectsItsOutputAndStatus)
{
    // Started and succeeded are separate answers: this program ran, so started is true, but its
    // status 3 makes succeeded() false. The two output streams must also arrive unmixed.
    ProcessResult result = runProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "err\n");
    EXPECT_FALSE(result.succeeded());
}

TEST(Subprocess, ArgumentsReachTheProgramUnchanged)
{
    // No shell in between: quotes, spaces and $ stay literal.
    ProcessResult result = runProcess({"/usr/bin/printf", "%s|", "a b", "$HOME", "'q'", ";ls"});
    EXPECT_TRUE(result.succeeded());
    // printf repeats its format for each argument, so the bars show where one argument ends. "a b"
    // in one piece proves that it was not split at the space.
    EXPECT_EQ(result.output, "a b|$HOME|'q'|;ls|");
}

TEST(Subprocess, AProgramThatCannotRunSaysWhy)
{
    struct Case {
        std::vector<std::string> argv;
        std::string failure;
    };
    // The relative name is refused with "Invalid argument" rather than looked up in PATH, and an
    // empty argument list is reported under a name of its own. spawnDetached must refuse the same
    // three lists with a negative result.
    for (const Case& c : std::vector<Case>{{{"/nonexistent/tool"}, "/nonexistent/tool: No such file or directory"},
                                           {{"relative-tool"}, "relative-tool: Invalid argument"},
                                           {{}, "(no program): Invalid argument"}}) {
        SCOPED_TRACE(c.failure);
        ProcessResult result = runProcess(c.argv);
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_LT(spawnDetached(c.argv), 0);
    }
}

TEST_F(RecordDaemonServiceTest, RegisterWritesARootOwnedRecordOnce)
{
    RecordDaemonService service(configuration);
    EXPECT_EQ(service.status(), DaemonStatus::notRegistered);

    DaemonResult result = service.registerService();
    ASSERT_TRUE(result.succeeded) << result.errorDescription;
    EXPECT_EQ(service.status(), DaemonStatus::enabled);
    EXPECT_EQ(counting.commands->size(), 1u);

    struct stat info;
    ASSERT_EQ(::stat(service.recordPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
    // regular file's 0100644 compares as 0644 and a stray special bit would fail the test.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    auto record = nlohmann::json::parse(readFile(service.recordPath()));
    EXPECT_EQ(record["program"], program.string());
    EXPECT_EQ(record["arguments"], nlohmann::json::array({marker.string()}));
    EXPECT_EQ(record["label"], "app.norvale.geminor.helper");

    // Registered as wanted already: nothing runs (nothing would ask the user).
    EXPECT_TRUE(service.registerService().succeeded);
    EXPECT_EQ(counting.commands->size(), 1u);

    // Another program: the record is replaced.
    fs::path other = temp.path() / "other-helper";
    writeExecutable(other, "#!/bin/sh\n");
    configuration.program = other.string();
    RecordDaemonService changed(configuration);
    EXPECT_TRUE(changed.registerService().succeeded);
    // The list is shared with the first service, so the count goes from 1 to 2: replacing the
    // record took one more privileged command.
    EXPECT_EQ(counting.commands->size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(readFile(service.recordPath()))["program"], other.string());
}

TEST_F(RecordDaemonServiceTest, StatusTrustsOnlyRecordsThatOnlyRootCanHaveWritten)
{
    RecordDaemonService service(configuration);
    ASSERT_TRUE(service.registerService().succeeded);
    fs::path folder = configuration.registrationFolder;
    fs::path record = service.recordPath();

    // Each case breaks one thing in a valid registration and then mends it. The check for enabled
    // after the repair keeps one case from hiding in the next, and shows that status() looks at
    // the files anew on each call.
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> repair;
        DaemonStatus expected;
    };
    // The expected values follow what is broken: a fault in the record or its folder reads as
    // notRegistered, a fault in the program as notFound.
    std::vector<Case> cases = {
        {"record owned by another user", [&] { ::chown(record.c_str(), 65534, 65534); },
         [&] { ::chown(record.c_str(), 0, 0); }, DaemonStatus::notRegistered},
        {"record writable by others", [&] { ::chmod(record.c_str(), 0666); }, [&] { ::chmod(record.c_str(), 0644); },
         DaemonStatus::notRegistered},
        {"folder writable by its group", [&] { ::chmod(folder.c_str(), 0775); }, [&] { ::chmod(folder.c_str(), 0755); },
         DaemonStatus::notRegistered},
        {"record is a link",
         [&] {
             // The link leads to the untouched record, which root owns, so it is being a link that
             // gets it refused, not what it leads to.
             fs::rename(record, folder / "real.json");
             fs::create_symlink(folder / "real.json", record);
         },
         [&] {
             // Removes the link itself, not its target, which frees the name for the real record.
             fs::remove(record);
             fs::rename(folder / "real.json", record);
         },
         DaemonStatus::notRegistered},
        {"record is not JSON", [&] { std::ofstream(record) << "program=/bin/sh"; },
         [&] { ASSERT_TRUE(RecordDaemonService(configuration).registerService().succeeded); },
         DaemonStatus::notRegistered},
        {"program missing", [&] { fs::rename(program, program.string() + ".away"); },
         [&] { fs::rename(program.string() + ".away", program); }, DaemonStatus::notFound},
        {"program not executable", [&] { ::chmod(program.c_str(), 0644); }, [&] { ::chmod(program.c_str(), 0755); },
         DaemonStatus::notFound},
        {"program owned by another user", [&] { ::chown(program.c_str(), 65534, 65534); },
         [&] { ::chown(program.c_str(), 0, 0); }, DaemonStatus::notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_EQ(service.status(), c.expected);
        EXPECT_FALSE(service.startOnDemand());
        c.repair();
        EXPECT_EQ(service.status(), DaemonStatus::enabled);
    }
    // A start that slipped through in spite of the false results above would have left a line in
    // the marker file.
    EXPECT_EQ(launches(), 0u);
}

TEST_F(RecordDaemonServiceTest, RegisterRefusesAProgramRootDoesNotOwn)
{
    ::chown(program.c_str(), 65534, 65534);
    RecordDaemonService service(configuration);
    DaemonResult result = service.registerService();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.errorDescription, "Helper program not found or not owned by root: " + program.string());
    // The program is checked before any privileged command, so the user would not be asked for
    // rights that cannot help.
    EXPECT_TRUE(counting.commands->empty());
    EXPECT_EQ(service.status(), DaemonStatus::notFound);
}

// Without a record, only a program that root installed can be registered: a
// missing program (a build run from its tree has none beside it) or one that
// someone else could have changed reads as not found, and registering it runs
// nothing and writes no record.
TEST_F(RecordDaemonServiceTest, WithoutARecordOnlyAnInstalledProgramIsRegistrable)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        DaemonStatus status;
    };
    const Case cases[] = {
        {"installed by root", [] {}, DaemonStatus::notRegistered},
        {"missing", [this] { fs::remove(program); }, DaemonStatus::notFound},
        {"owned by another user", [this] { ::chown(program.c_str(), 65534, 65534); }, DaemonStatus::notFound},
        {"writable by its group", [this] { fs::permissions(program, fs::perms(0775)); }, DaemonStatus::notFound},
        {"not executable", [this] { fs::permissions(program, fs::perms(0644)); }, DaemonStatus::notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases delete the program or change its owner or mode, so each one starts from a
        // fresh file. The chown comes after the write because writing over the file would keep the
        // other user as its owner.
        writeExecutable(program, "#!/bin/sh\n");
        ::chown(program.c_str(), 0, 0);
        c.arrange();
        // The list outlives the service of the previous case, so it is emptied for the check below
        // to speak of this case alone.
        counting.commands->clear();
        RecordDaemonService service(configuration);
        EXPECT_EQ(service.status(), c.status);
        // The registrable case is not registered here. That would write a record, and the cases
        // after it would no longer test the state without one.
        if (c.status == DaemonStatus::notFound) {
            EXPECT_FALSE(service.registerService().succeeded);
            EXPECT_TRUE(counting.commands->empty());
            EXPECT_FALSE(fs::exists(service.recordPath()));
        }
    }
}

// pkexec ends with 126 when the user dismisses its dialog, and with 127 when
// it could not get the rights any other way (no authentication agent, a
// failed authentication, an error of its own): only the first is the user's
// answer.
TEST_F(RecordDaemonServiceTest, AFailedPrivilegedCommandIsReportedAndChangesNothing)
{
    struct Case {
        int exitStatus;
        std::string errorOutput;
        bool declined;
    };
    for (const auto& c : {
             Case{126, "Error executing command as another user: Request dismissed\n", true},
             Case{127, "Error executing command as another user: Not authorized\n", false},
             Case{127, "Error executing command as another user: No authentication agent found.\n", false},
         }) {
        SCOPED_TRACE(c.errorOutput);
        // The runner reports a program that started and then failed, and runs nothing. It copies
        // the case because the configuration keeps the runner beyond this pass of the loop.
        configuration.privilegedRunner = [c](const std::vector<std::string>&) {
            ProcessResult refused;
            refused.started = true;
            refused.exitStatus = c.exitStatus;
            refused.errorOutput = c.errorOutput;
            return refused;
        };
        RecordDaemonService service(configuration);
        DaemonResult result = service.registerService();
        EXPECT_FALSE(result.succeeded);
        // The message is the name of the failed command followed by its error output without the
        // final line break, which substr cuts off here.
        EXPECT_EQ(result.errorDescription, "install failed: " + c.errorOutput.substr(0, c.errorOutput.size() - 1));
        EXPECT_EQ(result.declined, c.declined);
        EXPECT_EQ(service.status(), DaemonStatus::notRegistered);
    }
}

TEST_F(RecordDaemonServiceTest, StartOnDemandLaunchesTheRegisteredProgramOncePerInterval)
{
    // Far longer than the test runs, so the second call falls within the interval. It still
    // returns true, because a start already under way counts as success.
    configuration.restartInterval = 3600;
    RecordDaemonService service(configuration);
    EXPECT_FALSE(service.startOnDemand());  // nothing registered: nothing to start
    ASSERT_TRUE(service.registerService().succeeded);

    EXPECT_TRUE(service.startOnDemand());
    ASSERT_TRUE(waitForLaunches(1));
    // A start is under way: callers wait for it rather than launch another.
    EXPECT_TRUE(service.startOnDemand());
    // Gives a wrong second launch time to write its line. Without the pause the count could still
    // be 1 simply because that program had not run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(launches(), 1u);

    // With no interval to wait out, a new service launches the program again although the last
    // start was moments ago, which brings the count to 2.
    configuration.restartInterval = 0;
    RecordDaemonService impatient(configuration);
    EXPECT_TRUE(impatient.startOnDemand());
    EXPECT_TRUE(waitForLaunches(2));
}

TEST_F(RecordDaemonServiceTest, UnregisterRemovesTheRecordAndEndsTheRunningHelper)
{
    // The "helper" is a child of this test binary listening on the socket; the
    // record names this binary, so the running process is recognised as it.
    configuration.program = fs::read_symlink("/proc/self/exe").string();
    RecordDaemonService service(configuration);
    ASSERT_TRUE(service.registerService().succeeded);

    // The child writes one byte once it is listening, and the parent waits for it. Without this,
    // unregisterService() could run before there was a socket to find the helper by.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // From here on the child must not return into the test framework, or the remaining tests
        // would run twice. It leaves through _exit, which skips the exit handlers inherited from
        // the parent, or stays in the loop until a signal ends it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, configuration.socketPath.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(2);
        [[maybe_unused]] auto wrote = ::write(ready[1], "x", 1);
        for (;;) {
            // Takes each connection and closes it at once. The loop has no way out, so the child's
            // end can only come from a signal.
            int peer = ::accept(fd, nullptr, nullptr);
            if (peer >= 0)
                ::close(peer);
        }
    }
    ::close(ready[1]);
    char byte;
    // The parent closed its own write end first. If the child fails to listen and exits, no writer
    // is left, read returns 0 instead of blocking, and the test fails here.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    DaemonResult result = service.unregisterService();
    EXPECT_TRUE(result.succeeded) << result.errorDescription;
    EXPECT_FALSE(fs::exists(service.recordPath()));
    EXPECT_EQ(service.status(), DaemonStatus::notRegistered);

    int status = 0;
    // Waits for the child to end and reaps it. WTERMSIG has a meaning only if WIFSIGNALED holds,
    // and SIGTERM shows that the helper was asked to stop rather than killed with SIGKILL.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // Nothing registered, nothing running: still a success.
    EXPECT_TRUE(service.unregisterService().succeeded);
}

// The counterpart of the test above: the socket path is the same kind, but the listening process
// does not run the program named in the record. The record must go all the same.
TEST_F(RecordDaemonServiceTest, UnregisterLeavesAListenerThatIsNotTheHelperAlone)
{
    RecordDaemonService service(configuration);  // names the shell script, not this binary
    ASSERT_TRUE(service.registerService().succeeded);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, configuration.socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // This very process listens there; were it taken for the helper, the test would die.
    EXPECT_TRUE(service.unregisterService().succeeded);
    EXPECT_FALSE(fs::exists(service.recordPath()));
    ::close(fd);
}

// MARK: systemd

namespace {

// Holds the answers to give and the commands received. A test keeps one pointer to it and the
// runners keep others, so the answers can be set before the service is built and the commands read
// after it has run.
struct ScriptedSystemctl {
    std::string isEnabledOutput;
    // Counted from 0 in the order of the privileged commands. The default of -1 matches no index,
    // so all of them succeed.
    int failingCommand = -1;  // index of the privileged command that fails
    std::vector<std::vector<std::string>> privileged;
    std::vector<std::vector<std::string>> plain;
};

DaemonService::Configuration systemdConfiguration(const std::shared_ptr<ScriptedSystemctl>& script,
                                                  const fs::path& sources)
{
    DaemonService::Configuration configuration;
    configuration.unitSourceFolder = sources.string();
    configuration.unitFolder = "/etc/systemd/system";
    configuration.runner = [script](const std::vector<std::string>& argv) {
        script->plain.push_back(argv);
        ProcessResult result;
        result.started = true;
        // The status depends only on whether there is text: "disabled" and "masked" come with 0 as
        // well, so in these tests it is the text that has to tell the states apart.
        result.exitStatus = script->isEnabledOutput.empty() ? 1 : 0;
        result.output = script->isEnabledOutput;
        return result;
    };
    configuration.privilegedRunner = [script](const std::vector<std::string>& argv) {
        ProcessResult result;
        result.started = true;
        // Compared before the command is added, so the size is this command's own index: 0 for the
        // first, 1 for the second. Adding it earlier would shift the failure by one.
        result.exitStatus = static_cast<int>(script->privileged.size()) == script->failingCommand ? 1 : 0;
        if (result.exitStatus)
            result.errorOutput = "Failed to enable unit: Access denied\n";
        script->privileged.push_back(argv);
        return result;
    };
    return configuration;
}

}  // namespace

TEST(SystemdDaemonService, StatusFollowsTheSocketUnitsState)
{
    TempFolder temp;
    fs::path sources = temp.path() / "units";
    struct Case {
        std::string isEnabled;
        bool sourcesPresent;
        DaemonStatus expected;
    };
    // An empty answer and "not-found" both appear with and without the unit files. The files
    // decide there: present, the service can still be registered; absent, it is notFound.
    std::vector<Case> cases = {
        {"enabled\n", true, DaemonStatus::enabled},       {"static\n", true, DaemonStatus::enabled},
        {"enabled-runtime\n", true, DaemonStatus::enabled}, {"disabled\n", true, DaemonStatus::notRegistered},
        {"linked\n", true, DaemonStatus::notRegistered},  {"masked\n", true, DaemonStatus::requiresApproval},
        {"", true, DaemonStatus::notRegistered},          {"not-found\n", true, DaemonStatus::notRegistered},
        {"", false, DaemonStatus::notFound},              {"not-found\n", false, DaemonStatus::notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.isEnabled + (c.sourcesPresent ? " with unit files" : " without unit files"));
        // Clears the files of the case before, so that a case without unit files really has none.
        fs::remove_all(sources);
        if (c.sourcesPresent) {
            fs::create_directories(sources);
            std::ofstream(sources / "app.norvale.geminor.helper.socket") << "[Socket]\n";
            std::ofstream(sources / "app.norvale.geminor.helper.service") << "[Service]\n";
        }
        auto script = std::make_shared<ScriptedSystemctl>();
        script->isEnabledOutput = c.isEnabled;
        SystemdDaemonService service(systemdConfiguration(script, sources));
        EXPECT_EQ(service.status(), c.expected);
        // Reading the status takes one plain query and, as checked below, no privileged command,
        // so it can be asked without a prompt for rights.
        ASSERT_EQ(script->plain.size(), 1u);
        EXPECT_EQ(script->plain[0],
                  (std::vector<std::string>{"/usr/bin/systemctl", "is-enabled", "app.norvale.geminor.helper.socket"}));
        EXPECT_TRUE(script->privileged.empty());
    }
}

TEST(SystemdDaemonService, RegisterInstallsCopiesOfTheUnitsThenEnablesTheSocket)
{
    TempFolder temp;
    fs::path sources = temp.path() / "units";
    fs::create_directories(sources);
    std::ofstream(sources / "app.norvale.geminor.helper.socket") << "[Socket]\n";
    std::ofstream(sources / "app.norvale.geminor.helper.service") << "[Service]\n";
    // Comparing whole lists fixes the order as well as the words: both units are copied by one
    // command, and the socket is enabled after that, when systemd has a unit file to enable.
    std::vector<std::string> install{"/usr/bin/install",
                                     "-m",
                                     "0644",
                                     "-t",
                                     "/etc/systemd/system",
                                     (sources / "app.norvale.geminor.helper.socket").string(),
                                     (sources / "app.norvale.geminor.helper.service").string()};
    std::vector<std::string> enable{"/usr/bin/systemctl", "enable", "--now", "app.norvale.geminor.helper.socket"};

    auto script = std::make_shared<ScriptedSystemctl>();
    SystemdDaemonService service(systemdConfiguration(script, sources));
    EXPECT_TRUE(service.registerService().succeeded);
    EXPECT_EQ(script->privileged, (std::vector<std::vector<std::string>>{install, enable}));

    // A failed step stops the sequence and says which command failed and why.
    script = std::make_shared<ScriptedSystemctl>();
    // Index 1 is the enable command, so the copy has succeeded by then. The error names the
    // program without its folder, "systemctl", and drops the final line break.
    script->failingCommand = 1;
    SystemdDaemonService refused(systemdConfiguration(script, sources));
    DaemonResult result = refused.registerService();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.errorDescription, "systemctl failed: Failed to enable unit: Access denied");

    script = std::make_shared<ScriptedSystemctl>();
    // Now the copy itself fails. The single command in the list shows that enabling was not tried
    // after it.
    script->failingCommand = 0;
    SystemdDaemonService notInstalled(systemdConfiguration(script, sources));
    EXPECT_FALSE(notInstalled.registerService().succeeded);
    EXPECT_EQ(script->privileged.size(), 1u);

    // Removal is one command that stops and disables both units. The socket is named along with
    // the service, since a socket left active could start the service again.
    script = std::make_shared<ScriptedSystemctl>();
    SystemdDaemonService unregister(systemdConfiguration(script, sources));
    EXPECT_TRUE(unregister.unregisterService().succeeded);
    EXPECT_EQ(script->privileged,
              (std::vector<std::vector<std::string>>{{"/usr/bin/systemctl", "disable", "--now",
                                                      "app.norvale.geminor.helper.socket",
                                                      "app.norvale.geminor.helper.service"}}));

    // Without the unit files nothing runs.
    script = std::make_shared<ScriptedSystemctl>();
    SystemdDaemonService missing(systemdConfiguration(script, temp.path() / "nowhere"));
    result = missing.registerService();
    EXPECT_FALSE(result.succeeded);
    EXPECT_TRUE(script->privileged.empty());
}

TEST(PrivilegedRunner, OnlyADismissedAuthorisationCountsAsDeclined)
{
    struct Case {
        bool started;
        int exitStatus;
        bool declined;
    };
    // Status 126 is the one that counts as declined. The last case never started, so its -1 is no
    // exit status at all and must not be read as the user's answer.
    for (const Case& c : {Case{true, 0, false}, Case{true, 1, false}, Case{true, 126, true}, Case{true, 127, false},
                          Case{false, -1, false}}) {
        SCOPED_TRACE(std::to_string(c.exitStatus));
        ProcessResult result;
        result.started = c.started;
        result.exitStatus = c.exitStatus;
        EXPECT_EQ(rightsDeclined(result), c.declined);
    }
}
