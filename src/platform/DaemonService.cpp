/*
 * Registers, removes, reports and starts a root helper daemon in one of two ways, which make()
 * picks once by looking for a running systemd. The systemd way copies unit files and leaves
 * starting to the socket unit. The record way keeps a JSON file in a root-owned folder, reads it
 * back before acting on it, and launches the program itself when a client finds no listener. Steps
 * that need root go through the configured privileged runner, and their failures become one-line
 * descriptions. Checks that can fail without root come first, so the user is not asked for rights
 * in vain.
 */
#include "platform/DaemonService.h"

#include "platform/UnixSocketAddress.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace geminor::platform {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kInstall = "/usr/bin/install";
constexpr const char* kRemove = "/usr/bin/rm";
constexpr const char* kKill = "/usr/bin/kill";

// Text of nothing but whitespace gives an empty string, which callers take as "nothing was said";
// " disabled\n" gives "disabled".
std::string trimmed(const std::string& text)
{
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// "install failed: <what it wrote>" for a command that did not succeed.
std::string commandFailure(const std::vector<std::string>& argv, const ProcessResult& result)
{
    std::string name = std::filesystem::path(argv.empty() ? std::string() : argv[0]).filename();
    // A command that never started has no exit status or error output to report, so the runner's
    // own reason is used.
    if (!result.started)
        return name + " failed: " + result.failure;
    // The command's own words are preferred; a silent failure of rm with status 1 reads "rm
    // failed: exit status 1".
    std::string why = trimmed(result.errorOutput);
    if (why.empty())
        why = "exit status " + std::to_string(result.exitStatus);
    return name + " failed: " + why;
}

// Only root can have changed it: owned by root, not writable by group or others.
bool ownedByRootOnly(const struct stat& info)
{
    // Mode 0644 passes; 0664 fails on the group's write bit, even when the owner is root.
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A connection to the helper's socket, or -1 when nothing listens there.
int connectTo(const std::string& socketPath)
{
    const auto address = unixSocketAddress(socketPath);
    if (!address)
        return -1;
    // SOCK_CLOEXEC keeps the connection from leaking into programs this process starts meanwhile.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result;
    do {
        // An interrupted connect says nothing about a listener, so it is tried again.
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

PrivilegedRunner defaultPrivilegedRunner()
{
    return [](const std::vector<std::string>& argv) {
        // The user id is looked at on each call, not when the runner is made. Without root,
        // {"/usr/bin/rm", "-f"} becomes {"/usr/bin/pkexec", "/usr/bin/rm", "-f"}.
        if (::geteuid() == 0)
            return runProcess(argv);
        std::vector<std::string> elevated{kPkexec};
        elevated.insert(elevated.end(), argv.begin(), argv.end());
        return runProcess(elevated);
    };
}

bool rightsDeclined(const ProcessResult& result)
{
    // pkexec's 127 also stands for no authentication agent, a failed
    // authentication or an error of its own: a failure, not the user's answer.
    return result.started && result.exitStatus == 126;
}

namespace {

DaemonResult commandFailed(const std::vector<std::string>& argv, const ProcessResult& result)
{
    // Adds the declined flag to the description, so a caller can tell a dismissed request from a
    // real error.
    auto failure = DaemonResult::failure(commandFailure(argv, result));
    failure.declined = rightsDeclined(result);
    return failure;
}

}  // namespace

bool DaemonService::systemdIsRunning()
{
    struct stat info;
    // lstat does not follow links, so only a real directory counts as a sign of systemd.
    return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::shared_ptr<DaemonService> DaemonService::make(Configuration configuration)
{
    if (systemdIsRunning())
        return std::make_shared<SystemdDaemonService>(std::move(configuration));
    return std::make_shared<RecordDaemonService>(std::move(configuration));
}

// MARK: systemd

SystemdDaemonService::SystemdDaemonService(Configuration configuration) : configuration_(std::move(configuration)) {}

std::string SystemdDaemonService::unitName(const char* suffix) const { return configuration_.label + suffix; }

bool SystemdDaemonService::unitSourcesExist() const
{
    // With an error code the file checks do not throw: a folder that cannot be read counts as one
    // without units.
    std::error_code ignored;
    std::filesystem::path folder = configuration_.unitSourceFolder;
    // An empty folder is refused first, because joining it with a unit name would give a path
    // relative to the current directory.
    return !folder.empty() && std::filesystem::is_regular_file(folder / unitName(".socket"), ignored) &&
           std::filesystem::is_regular_file(folder / unitName(".service"), ignored);
}

DaemonStatus SystemdDaemonService::status()
{
    // The printed word decides, not the exit status: is-enabled exits non-zero for "disabled" as
    // well as for real failures. The plain runner is enough, as asking needs no root.
    ProcessResult result = configuration_.runner({kSystemctl, "is-enabled", unitName(".socket")});
    std::string state = trimmed(result.output);
    // Keeps the first word only. Without whitespace find_first_of gives npos and the whole text
    // stays; empty output matches no state below and falls through to the last line.
    state = state.substr(0, state.find_first_of(" \t\r\n"));
    if (state == "enabled" || state == "enabled-runtime" || state == "static" || state == "indirect" ||
        state == "generated" || state == "alias")
        return DaemonStatus::enabled;
    // Masked by the administrator: it stays off until they allow it again.
    if (state == "masked" || state == "masked-runtime")
        return DaemonStatus::requiresApproval;
    // A linked unit is known to systemd but not enabled, so it counts as not registered.
    if (state == "disabled" || state == "linked" || state == "linked-runtime")
        return DaemonStatus::notRegistered;
    // Not installed (or systemctl could not say): registering can install it
    // only when the installation carries the unit files.
    return unitSourcesExist() ? DaemonStatus::notRegistered : DaemonStatus::notFound;
}

DaemonResult SystemdDaemonService::registerService()
{
    if (!unitSourcesExist())
        return DaemonResult::failure("Unit files " + unitName(".socket") + " and " + unitName(".service") +
                                     " not found in " + configuration_.unitSourceFolder);
    std::filesystem::path sources = configuration_.unitSourceFolder;
    // Copies, not links: the installed units must be root's, whoever owns the sources.
    std::vector<std::string> install{kInstall, "-m", "0644", "-t", configuration_.unitFolder,
                                     (sources / unitName(".socket")).string(),
                                     (sources / unitName(".service")).string()};
    // Installing must come before enabling, which needs the units in place. When enabling then
    // fails, the copied files stay in the unit folder.
    ProcessResult installed = configuration_.privilegedRunner(install);
    if (!installed.succeeded())
        return commandFailed(install, installed);
    // enable reloads systemd's configuration before it enables and starts the socket.
    std::vector<std::string> enable{kSystemctl, "enable", "--now", unitName(".socket")};
    ProcessResult enabled = configuration_.privilegedRunner(enable);
    if (!enabled.succeeded())
        return commandFailed(enable, enabled);
    return DaemonResult::success();
}

DaemonResult SystemdDaemonService::unregisterService()
{
    // The service is named too, since stopping only the socket would leave a running helper alive.
    // The unit files stay installed, so they can be enabled again later.
    std::vector<std::string> disable{kSystemctl, "disable", "--now", unitName(".socket"), unitName(".service")};
    ProcessResult disabled = configuration_.privilegedRunner(disable);
    if (!disabled.succeeded())
        return DaemonResult::failure(commandFailure(disable, disabled));
    return DaemonResult::success();
}

// MARK: registration record

RecordDaemonService::RecordDaemonService(Configuration configuration) : configuration_(std::move(configuration)) {}

std::string RecordDaemonService::recordPath() const
{
    return (std::filesystem::path(configuration_.registrationFolder) / (configuration_.label + ".json")).string();
}

// Use the record only when this returns true: on false its program may already be filled in while
// its arguments are incomplete.
bool RecordDaemonService::readTrustedRecord(Record& record) const
{
    struct stat folderInfo;
    // The folder is checked before the file, because whoever can write to a folder can replace the
    // files in it. A symbolic link in its place is refused.
    if (::lstat(configuration_.registrationFolder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode) ||
        !ownedByRootOnly(folderInfo))
        return false;
    // O_NOFOLLOW refuses a link as the record itself. The checks below use the open descriptor, so
    // they apply to the very file that is read.
    int fd = ::open(recordPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    std::string text;
    // When a check fails, the text stays empty, does not parse as JSON and so ends in false. Sizes
    // up to 65535 bytes are accepted.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ownedByRootOnly(info) && info.st_size < 65536) {
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) != 0) {
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                // Drops what was read so far, so half a record is never taken for a whole one.
                text.clear();
                break;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    // The last argument turns off exceptions: malformed text gives a discarded value, which is not
    // an object.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("program") || !json["program"].is_string())
        return false;
    record.program = json["program"].get<std::string>();
    record.arguments.clear();
    // Missing arguments, or a value that is not an array, mean none; a single element that is not
    // a string rejects the whole record.
    if (json.contains("arguments") && json["arguments"].is_array()) {
        for (const auto& argument : json["arguments"]) {
            if (!argument.is_string())
                return false;
            record.arguments.push_back(argument.get<std::string>());
        }
    }
    return true;
}

DaemonStatus RecordDaemonService::statusOf(const Record& record) const
{
    // This process may start the program as root: it must be root's alone.
    struct stat info;
    // stat follows links, so owner and mode are those of the program finally reached. A relative
    // path is refused, as it would depend on the current directory.
    if (record.program.empty() || record.program[0] != '/' || ::stat(record.program.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0 || !ownedByRootOnly(info))
        return DaemonStatus::notFound;
    return DaemonStatus::enabled;
}

DaemonStatus RecordDaemonService::status()
{
    Record record;
    // A valid record outranks the configuration. If its program is gone the answer is notFound,
    // even when the configured program exists.
    if (readTrustedRecord(record))
        return statusOf(record);
    // Nothing to register without an installed program.
    if (statusOf(Record{configuration_.program, configuration_.arguments}) != DaemonStatus::enabled)
        return DaemonStatus::notFound;
    return DaemonStatus::notRegistered;
}

std::string RecordDaemonService::recordText() const
{
    // The label is for readers of the file; readTrustedRecord uses only the program and the
    // arguments.
    nlohmann::json json = {{"label", configuration_.label},
                           {"program", configuration_.program},
                           {"arguments", configuration_.arguments}};
    return json.dump(2) + "\n";
}

DaemonResult RecordDaemonService::registerService()
{
    Record wanted{configuration_.program, configuration_.arguments};
    if (statusOf(wanted) != DaemonStatus::enabled)
        return DaemonResult::failure("Helper program not found or not owned by root: " + configuration_.program);
    Record current;
    // Both program and arguments must match, so a changed configuration replaces the old record.
    if (readTrustedRecord(current) && current.program == wanted.program && current.arguments == wanted.arguments)
        return DaemonResult::success();  // already registered as wanted: nothing to ask the user

    // The record is written by root (install), from a private copy made here.
    char temporaryFolder[] = "/tmp/geminor-registration-XXXXXX";
    // mkdtemp fills in the X's in place and creates a new folder that only this user can enter.
    if (!::mkdtemp(temporaryFolder))
        return DaemonResult::failure(std::string("Cannot create a temporary folder: ") + std::strerror(errno));
    std::filesystem::path draft = std::filesystem::path(temporaryFolder) / (configuration_.label + ".json");
    std::string text = recordText();
    int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A short write counts as failure, so an incomplete draft is never installed.
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved now, because close may change errno.
    int writeError = errno;
    if (fd >= 0)
        ::close(fd);
    DaemonResult result = DaemonResult::success();
    if (!written) {
        result = DaemonResult::failure(draft.string() + ": " + std::strerror(writeError));
    } else {
        // Readable by root whatever the folder's mode says (root reads through pkexec).
        ::chmod(temporaryFolder, 0755);
        // -D creates a missing registration folder. Owner root and mode 0644 are what
        // readTrustedRecord demands of the file later.
        std::vector<std::string> install{kInstall, "-D", "-m", "0644", "-o", "root", "-g", "root", draft.string(),
                                         recordPath()};
        ProcessResult installed = configuration_.privilegedRunner(install);
        if (!installed.succeeded())
            result = commandFailed(install, installed);
    }
    // Success and failure both pass through here, so the draft does not stay behind; trouble in
    // removing it does not change the result.
    std::error_code ignored;
    std::filesystem::remove_all(temporaryFolder, ignored);
    return result;
}

DaemonResult RecordDaemonService::unregisterService()
{
    Record record;
    // Read before the file is removed, because stopping the helper needs the program it names.
    bool hadRecord = readTrustedRecord(record);
    struct stat info;
    // Any entry at the path is removed, also a record that was not accepted or a dangling link.
    // When there is none, no rights are asked for.
    if (::lstat(recordPath().c_str(), &info) == 0) {
        std::vector<std::string> remove{kRemove, "-f", "--", recordPath()};
        ProcessResult removed = configuration_.privilegedRunner(remove);
        if (!removed.succeeded())
            return DaemonResult::failure(commandFailure(remove, removed));
    }
    if (!hadRecord)
        record.program = configuration_.program;
    return stopRunningHelper(record);
}

// An unregistered helper does not keep running: the process listening on the
// helper's socket is asked to end (SIGTERM), when it is root's.
DaemonResult RecordDaemonService::stopRunningHelper(const Record& record)
{
    // The connection serves only to learn which process listens; nothing is sent over it.
    int fd = connectTo(configuration_.socketPath);
    if (fd < 0)
        return DaemonResult::success();
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, not the peer. A pid of 0 must not get through, since
    // kill would take it for this process's own group.
    bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0 && peer.uid == 0;
    ::close(fd);
    if (!known)
        return DaemonResult::success();
    if (::geteuid() == 0) {
        std::error_code error;
        auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
        // The exe link holds a resolved path, so links in the recorded path are resolved before
        // the two are compared.
        auto program = std::filesystem::weakly_canonical(record.program, error);
        if (executable != program)
            return DaemonResult::success();  // something else listens there: not ours to end
        // ESRCH means the process has already ended, which is the wanted outcome.
        if (::kill(peer.pid, SIGTERM) != 0 && errno != ESRCH)
            return DaemonResult::failure("kill " + std::to_string(peer.pid) + ": " + std::strerror(errno));
    } else {
        std::vector<std::string> kill{kKill, "-TERM", "--", std::to_string(peer.pid)};
        ProcessResult killed = configuration_.privilegedRunner(kill);
        if (!killed.succeeded())
            return DaemonResult::failure(commandFailure(kill, killed));
    }
    // Give it a moment to close its socket, so a new registration starts afresh.
    for (int i = 0; i < 40; ++i) {
        int probe = connectTo(configuration_.socketPath);
        if (probe < 0)
            break;
        ::close(probe);
        // 40 tries with 50 ms between them wait about 2 seconds at most; after that the result is
        // success even if the socket still answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return DaemonResult::success();
}

bool RecordDaemonService::startOnDemand()
{
    Record record;
    // Checked afresh on each call, since record and program can change while this process runs.
    if (!readTrustedRecord(record) || statusOf(record) != DaemonStatus::enabled)
        return false;
    // Held until the start is noted, so two clients failing to connect at once launch one helper.
    std::lock_guard lock(startMutex_);
    auto now = std::chrono::steady_clock::now();
    // With an interval of 10, a call 4 seconds after a start returns true without launching; one
    // after 10 seconds launches again. started_ lets the first call through.
    if (started_ && now - lastStart_ < std::chrono::duration<double>(configuration_.restartInterval))
        return true;  // started a moment ago: it is still coming up
    std::vector<std::string> argv;
    if (::geteuid() != 0)
        argv.push_back(kPkexec);
    argv.push_back(record.program);
    argv.insert(argv.end(), record.arguments.begin(), record.arguments.end());
    // A failed launch leaves the time untouched, so the next call may try again at once.
    if (spawnDetached(argv) < 0)
        return false;
    started_ = true;
    lastStart_ = now;
    return true;
}

}  // namespace geminor::platform
