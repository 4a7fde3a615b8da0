#pragma once

// The real helper program, started as root on a temporary socket with a
// configuration of the test's own, and a client for it.

#include "platform/SystemNotice.h"
#include "protocol/HelperCall.h"
#include "support/PathStatus.h"
#include "support/QuietThreads.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace geminor::testing {

// In a forked child: replaces the process with the program arguments[0].
[[noreturn]] inline void execute(std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

inline std::string thisExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

// The user tests run unprivileged code as.
inline constexpr uid_t kNobody = 65534;

// Users of the test's own, which the helper finds in its password and group
// databases: it runs in a mount namespace of its own where /etc/passwd and
// /etc/group are the system's with these lines added.
struct TestUsers {
    static constexpr const char* adminGroup = "geminor-admins";
    static constexpr gid_t adminGid = 61100;
    // In the allowed group as a supplementary group.
    static constexpr uid_t member = 61001;
    // In the allowed group as its primary group.
    static constexpr uid_t primaryMember = 61003;
    // In no allowed group.
    static constexpr uid_t outsider = 61002;
};

struct HelperDaemonOptions {
    // Executables whose processes the helper serves (default: this test binary).
    std::vector<std::string> allowed = {thisExecutable()};
    // Homes for the helper log, by user id.
    std::map<uid_t, std::string> userHomes;
    std::optional<long> enumerationWorkers;
    // Start the helper without root's power to read and search any folder.
    bool withoutReadOverride = false;
    // Hand the helper its listening socket the way systemd does; the socket
    // of its configuration is then another path, never created.
    bool socketActivated = false;
    // The groups whose members the helper serves.
    std::vector<std::string> allowedGroups = {TestUsers::adminGroup};
    std::optional<std::size_t> maximumConnections;
    std::optional<std::size_t> maximumConnectionsPerUser;
    std::optional<double> requestTimeoutSeconds;
    std::optional<double> workTimeoutSeconds;
    std::optional<double> replyTimeoutSeconds;
    std::optional<std::size_t> replyMemoryMiB;
    // Run the helper where TestUsers exist. Its own mount namespace then
    // sees no file system the test mounts after the start.
    bool withTestUsers = false;
    // Run the helper where its own descriptors have no /proc names (its
    // /proc/self/fd hidden), as where /proc is not mounted; the /proc entries
    // of its peers, which it checks at connect, stay.
    bool withoutDescriptorNames = false;
    // The most descriptors the helper may hold (RLIMIT_NOFILE, set before
    // it starts); the test's own when none.
    std::optional<rlim_t> descriptorLimit;
};

class HelperDaemon {
public:
    using Options = HelperDaemonOptions;

    explicit HelperDaemon(const Options& options = Options()) : folder_("geminor-helperd")
    {
        // Unprivileged clients must reach the socket inside.
        ::chmod(folder_.path().c_str(), 0755);
        socket_ = folder_ / "run/helper.sock";
        noticeFolder_ = folder_ / "notices";
        std::filesystem::create_directories(noticeFolder_);

        std::string configuredSocket = options.socketActivated ? folder_ / "run/configured.sock" : socket_;
        nlohmann::json configuration = {{"socketPath", configuredSocket},
                                        {"allowedExecutables", options.allowed},
                                        {"defaultsFile", folder_ / "defaults.json"},
                                        {"noticeFolder", noticeFolder_}};
        nlohmann::json homes = nlohmann::json::object();
        for (const auto& [uid, home] : options.userHomes)
            homes[std::to_string(uid)] = home;
        configuration["userHomes"] = homes;
        configuration["allowedGroups"] = options.allowedGroups;
        if (options.maximumConnections)
            configuration["maximumConnections"] = *options.maximumConnections;
        if (options.maximumConnectionsPerUser)
            configuration["maximumConnectionsPerUser"] = *options.maximumConnectionsPerUser;
        if (options.requestTimeoutSeconds)
            configuration["requestTimeoutSeconds"] = *options.requestTimeoutSeconds;
        if (options.workTimeoutSeconds)
            configuration["workTimeoutSeconds"] = *options.workTimeoutSeconds;
        if (options.replyTimeoutSeconds)
            configuration["replyTimeoutSeconds"] = *options.replyTimeoutSeconds;
        if (options.replyMemoryMiB)
            configuration["replyMemoryMiB"] = *options.replyMemoryMiB;
        writeUserDatabases();
        configurationFile_ = folder_ / "helper.json";
        writeFile(configurationFile_, configuration.dump());
        ::chmod(configurationFile_.c_str(), 0600);
        if (options.enumerationWorkers)
            writeFile(folder_ / "defaults.json",
                      nlohmann::json{{"enumerationWorkers", *options.enumerationWorkers}}.dump());

        observation_ = std::make_unique<platform::SystemNotice::Observation>(
            noticeFolder_,
            std::vector<std::string>{protocol::helperDidBecomeActiveNotice, protocol::helperDidBecomeInactiveNotice},
            [this](const std::string& name) {
                std::lock_guard lock(mutex_);
                notices_.push_back(name);
                changed_.notify_all();
            });
        start(options);
    }

    ~HelperDaemon()
    {
        // The observer thread writes the members below: it goes first.
        observation_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    HelperDaemon(const HelperDaemon&) = delete;
    HelperDaemon& operator=(const HelperDaemon&) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }
    const std::string& noticeFolder() const { return noticeFolder_; }
    // Root's, as the helper requires; it moves the socket and the notice folder.
    const std::string& configurationFile() const { return configurationFile_; }
    const TempFolder& folder() const { return folder_; }
    // What the helper wrote for the service manager's journal.
    std::string diagnostics() const { return readFile(folder_ / "stderr"); }

    // Sends SIGTERM (`count` times) and waits; the raw wait status.
    int terminate(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    // True once `name` has been posted `times` times (waits up to kPatience).
    bool waitForNotice(const std::string& name, int times = 1)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(kPatience), [&] {
            return std::count(notices_.begin(), notices_.end(), name) >= times;
        });
    }

    template <class Request>
    protocol::HelperCallResult<Request> call(const Request& request, double timeout = 30)
    {
        return protocol::callHelper(socket_, request, timeout);
    }

    // The reply, or a default one after a failed expectation.
    template <class Request>
    typename Request::Reply reply(const Request& request)
    {
        auto result = call(request);
        EXPECT_EQ(result.status, platform::HelperTransport::CallStatus::replied) << result.detail;
        return result.reply.value_or(typename Request::Reply{});
    }

private:
    void start(const Options& options)
    {
        int activation = options.socketActivated ? listeningSocket() : -1;
        std::string binary = GEMINOR_HELPER_BINARY;
        std::vector<std::string> arguments;
        if (options.withoutReadOverride) {
            // Dropped from the bounding set, the two capabilities are gone
            // from the program setpriv starts, although it runs as root.
            arguments = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--inh-caps",
                         "-dac_override,-dac_read_search"};
        }
        arguments.insert(arguments.end(), {binary, "--config", configurationFile_});
        std::string errors = folder_ / "stderr";
        std::string passwd = folder_ / "passwd";
        std::string group = folder_ / "group";
        waitUntilOtherThreadsSleep();  // the child sets its environment before it execs
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if ((options.withTestUsers || options.withoutDescriptorNames) && ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
                if (options.withTestUsers) {
                    ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr);
                    ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr);
                }
                if (options.withoutDescriptorNames)  // this process's, and the helper's after the exec
                    ::mount("none", "/proc/self/fd", "tmpfs", 0, nullptr);
            }
            if (options.descriptorLimit) {
                const rlimit limit{*options.descriptorLimit, *options.descriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            int null = ::open("/dev/null", O_RDWR);
            int log = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(log, 2);
            if (activation >= 0) {
                ::dup2(activation, 3);  // the first socket systemd passes
                ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
                ::setenv("LISTEN_FDS", "1", 1);
            }
            execute(arguments);
        }
        if (activation >= 0)
            ::close(activation);
        started_ = waitForNotice(protocol::helperDidBecomeActiveNotice);
    }

    void writeUserDatabases()
    {
        std::string passwd = readFile("/etc/passwd");
        std::string group = readFile("/etc/group");
        auto user = [&](const char* name, uid_t uid, gid_t gid) {
            passwd += std::string(name) + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                      "::/nonexistent:/usr/sbin/nologin\n";
        };
        user("geminor-member", TestUsers::member, TestUsers::member);
        user("geminor-outsider", TestUsers::outsider, TestUsers::outsider);
        user("geminor-primary", TestUsers::primaryMember, TestUsers::adminGid);
        group += "geminor-member:x:" + std::to_string(TestUsers::member) + ":\n";
        group += "geminor-outsider:x:" + std::to_string(TestUsers::outsider) + ":\n";
        group += std::string(TestUsers::adminGroup) + ":x:" + std::to_string(TestUsers::adminGid) + ":geminor-member\n";
        writeFile(folder_ / "passwd", passwd);
        writeFile(folder_ / "group", group);
        ::chmod((folder_ / "passwd").c_str(), 0644);
        ::chmod((folder_ / "group").c_str(), 0644);
    }

    int listeningSocket()
    {
        std::filesystem::create_directories(std::filesystem::path(socket_).parent_path());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    TempFolder folder_;
    std::string socket_;
    std::string noticeFolder_;
    std::string configurationFile_;
    pid_t pid_ = -1;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> notices_;
    // Last: its observer thread writes the members above, so it must end
    // before they are destroyed.
    std::unique_ptr<platform::SystemNotice::Observation> observation_;
};

// A connection to `path` made by hand, for clients that misbehave; -1 when
// nothing listens there.
inline int connectRaw(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A file of `size` bytes that occupies nothing: reading it whole takes long,
// and its bytes are zeros.
inline std::string sparseFile(const std::string& path, off_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

// How many threads the process `pid` runs now.
inline std::size_t threadCount(pid_t pid)
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

// `arguments` run as the user `uid` (group `uid`), without supplementary groups.
inline std::vector<std::string> asUser(uid_t uid, std::vector<std::string> arguments)
{
    std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                        "--regid=" + std::to_string(uid), "--clear-groups"};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return wrapped;
}

inline std::vector<std::string> asNobody(std::vector<std::string> arguments)
{
    return asUser(kNobody, std::move(arguments));
}

#ifdef GEMINOR_HELPER_PROBE
// One request sent by the probe running as `uid`: the transport status and,
// when the helper replied, the decoded reply.
template <class Request>
protocol::HelperCallResult<Request> callAs(uid_t uid, const std::string& socket, const Request& request)
{
    TempFolder folder("geminor-probe-request");
    ::chmod(folder.path().c_str(), 0755);
    std::string file = folder / "request";
    protocol::Bytes encoded = protocol::encodeRequest(request);
    writeFile(file, std::string(encoded.begin(), encoded.end()));
    ::chmod(file.c_str(), 0644);
    auto [status, output] = captureProgram(asUser(uid, {GEMINOR_HELPER_PROBE, socket, "raw", file}));
    protocol::HelperCallResult<Request> result;
    std::size_t newline = output.find('\n');
    std::string name = output.substr(0, newline);
    using platform::HelperTransport::CallStatus;
    result.status = name == "replied"         ? CallStatus::replied
                    : name == "notAuthorised" ? CallStatus::notAuthorised
                    : name == "timedOut"      ? CallStatus::timedOut
                    : name == "cannotConnect" ? CallStatus::cannotConnect
                                              : CallStatus::noResult;
    if (result.status == CallStatus::replied && newline != std::string::npos) {
        protocol::Bytes reply(output.begin() + static_cast<std::ptrdiff_t>(newline + 1), output.end());
        result.reply = protocol::decodeReply<Request>(reply);
    }
    result.detail = "probe exit status " + std::to_string(status);
    return result;
}
#endif

}  // namespace geminor::testing
