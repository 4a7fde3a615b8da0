#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Subprocess.h"

namespace geminor::platform {

// The registration state of a system daemon, with the values the application
// logs as numbers.
enum class DaemonStatus : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The outcome of a registration change: on failure, a description for the log.
struct DaemonResult {
    bool succeeded = false;
    std::string errorDescription;
    // The user dismissed the request for administrator rights.
    bool declined = false;

    static DaemonResult success() { return {true, {}}; }
    static DaemonResult failure(std::string description) { return {false, std::move(description)}; }
};

// Runs one command that needs root: directly when this process is root,
// otherwise through pkexec (which asks the user to authenticate).
using PrivilegedRunner = std::function<ProcessResult(const std::vector<std::string>& argv)>;
PrivilegedRunner defaultPrivilegedRunner();
// Whether a privileged command ended because the user dismissed the request
// for the rights (pkexec's exit status 126).
bool rightsDeclined(const ProcessResult& result);

// Registration of the helper daemon with the system, the counterpart of a
// launch daemon's registration. Thread-safe.
class DaemonService {
public:
    struct Configuration {
        std::string label = "app.norvale.geminor.helper";
        // The helper program (absolute path) and the arguments it is started with
        // when this process starts it itself.
        std::string program;
        std::vector<std::string> arguments;
        // The socket the helper listens on; used to find a running helper.
        std::string socketPath;
        // Without systemd: the root-owned folder holding "<label>.json".
        std::string registrationFolder = "/etc/norvale/daemons";
        // With systemd: where the installation keeps "<label>.socket" and
        // "<label>.service", and where registration installs them.
        std::string unitSourceFolder;
        std::string unitFolder = "/etc/systemd/system";
        // How commands that need root are run; how plain commands are run.
        PrivilegedRunner privilegedRunner = defaultPrivilegedRunner();
        std::function<ProcessResult(const std::vector<std::string>&)> runner = runProcess;
        // A helper started on demand is not started again within this time.
        double restartInterval = 10.0;
    };

    virtual ~DaemonService() = default;

    virtual DaemonStatus status() = 0;
    virtual DaemonResult registerService() = 0;
    virtual DaemonResult unregisterService() = 0;
    // Called by a client whose connection to the helper found no listener.
    // Starts the registered helper when nothing else would (no systemd);
    // true when a start was launched or one is under way, so the caller may
    // wait for the socket to appear.
    virtual bool startOnDemand() { return false; }

    // systemd when it is the init system (/run/systemd/system exists),
    // otherwise the registration record.
    static std::shared_ptr<DaemonService> make(Configuration configuration);
    static bool systemdIsRunning();
};

// systemd: the helper's socket and service units are installed into the unit
// folder and the socket is enabled; systemd starts the helper on connect.
class SystemdDaemonService final : public DaemonService {
public:
    explicit SystemdDaemonService(Configuration configuration);

    DaemonStatus status() override;
    DaemonResult registerService() override;
    DaemonResult unregisterService() override;

private:
    std::string unitName(const char* suffix) const;
    bool unitSourcesExist() const;

    Configuration configuration_;
};

// Without systemd: registration is a record in a root-owned folder naming the
// helper program and its arguments; the client starts that program when the
// helper's socket does not answer.
class RecordDaemonService final : public DaemonService {
public:
    explicit RecordDaemonService(Configuration configuration);

    DaemonStatus status() override;
    DaemonResult registerService() override;
    DaemonResult unregisterService() override;
    bool startOnDemand() override;

    std::string recordPath() const;

    struct Record {
        std::string program;
        std::vector<std::string> arguments;
    };
    // The record when it exists and only root can have written it (the file
    // and its folder owned by root, neither writable by group or others).
    bool readTrustedRecord(Record& record) const;

private:
    DaemonStatus statusOf(const Record& record) const;
    std::string recordText() const;
    DaemonResult stopRunningHelper(const Record& record);

    Configuration configuration_;
    std::mutex startMutex_;
    std::chrono::steady_clock::time_point lastStart_{};
    bool started_ = false;
};

}  // namespace geminor::platform
