#include "helper/HelperMain.h"

#include "helper/HelperAuthorisation.h"
#include "helper/HelperConfiguration.h"
#include "helper/HelperLogger.h"
#include "helper/HelperToolService.h"
#include "platform/ControlCharacters.h"
#include "platform/FileIO.h"
#include "platform/HeapSettings.h"
#include "platform/HelperTransport.h"
#include "platform/SystemNotice.h"
#include "protocol/HelperToolProtocol.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::helper {

namespace {

constexpr const char* kProgram = "app.norvale.geminor.helper";

// Diagnostics for the service manager's journal (the helper log belongs to a
// user and must not carry what other processes tried).
void report(const std::string& text)
{
    std::string line = std::string(kProgram) + ": " + platform::escapeControlCharacters(text) + "\n";
    platform::writeAll(STDERR_FILENO, line);
}

// Lines about connections come at the rate peers choose to connect: a flood
// of refused connections must not become a flood in the journal. At most
// kBurst lines are written per kInterval; the rest are only counted, and
// their number is written with the first line of a later interval, or at
// termination.
class ConnectionReports {
public:
    void report(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        if (now - windowStart_ >= kInterval) {
            writeSuppressed();
            windowStart_ = now;
            written_ = 0;
        }
        if (written_ >= kBurst) {
            ++suppressed_;
            return;
        }
        ++written_;
        geminor::helper::report(text);
    }

    void flush()
    {
        std::lock_guard lock(mutex_);
        writeSuppressed();
    }

private:
    static constexpr int kBurst = 20;
    static constexpr std::chrono::seconds kInterval{10};

    void writeSuppressed()
    {
        if (suppressed_ == 0)
            return;
        geminor::helper::report(std::to_string(suppressed_) + " more lines about connections were not written (at most " +
                                std::to_string(kBurst) + " every " + std::to_string(kInterval.count()) + " s)");
        suppressed_ = 0;
    }

    std::mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_ = std::chrono::steady_clock::now();
    int written_ = 0;
    std::uint64_t suppressed_ = 0;
};

ConnectionReports& connectionReports()
{
    static auto* reports = new ConnectionReports();
    return *reports;
}

HelperToolService::HomeLookup homeLookup(const HelperConfiguration& configuration)
{
    return [homes = configuration.userHomes](uid_t uid) -> std::optional<std::string> {
        if (auto found = homes.find(uid); found != homes.end())
            return found->second;
        return homeFromPasswordDatabase(uid);
    };
}

std::unique_ptr<platform::HelperListener> openListener(const HelperConfiguration& configuration)
{
    int activated = platform::HelperListener::socketFromActivation();
    if (activated >= 0)
        return platform::HelperListener::adopt(activated);
    // Anyone may connect; the peer check decides who is served.
    return platform::HelperListener::bind(configuration.socketPath, 0666);
}

}  // namespace

void handleTermination(const std::filesystem::path& noticeFolder)
{
    HelperLogger& logger = HelperLogger::shared();
    logger.log("Received SIGTERM, notifying app and exiting");
    connectionReports().flush();
    std::string error;
    if (!platform::SystemNotice::post(protocol::helperDidBecomeInactiveNotice, noticeFolder, &error))
        report("cannot post the inactive notice: " + error);
    logger.flush();
    // Connection threads may still be inside an operation; nothing of theirs
    // is waited for or torn down.
    ::_exit(0);
}

int helperMain(int argc, char** argv)
{
    std::filesystem::path configurationFile = HelperConfiguration::defaultPath;
    if (argc == 3 && std::strcmp(argv[1], "--config") == 0) {
        configurationFile = argv[2];
    } else if (argc != 1) {
        std::cerr << "usage: " << kProgram << " [--config <file>]\n";
        return 2;
    }
    HelperConfiguration configuration;
    try {
        configuration = HelperConfiguration::load(configurationFile);
    } catch (const std::exception& error) {
        report(error.what());
        return 1;
    }

    // SIGTERM is taken by the main thread alone, with sigwait below: blocked
    // here, before any thread exists, so every thread inherits the block. A
    // second SIGTERM while terminating stays pending and changes nothing.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    platform::useHelperHeapSettings();

    HelperLogger& logger = HelperLogger::shared();
    HelperToolService service(logger, configuration.defaultsFile, homeLookup(configuration),
                              configuration.replyMemoryMiB << 20);

    std::unique_ptr<platform::HelperListener> listener;
    try {
        listener = openListener(configuration);
    } catch (const std::exception& error) {
        report(std::string("cannot listen: ") + error.what());
        return 1;
    }
    // The executable is a first filter only; the user the kernel names decides.
    auto allowed = configuration.allowedExecutables;
    auto groups = configuration.allowedGroups;
    platform::HelperListener::Options options;
    options.maximumConnections = configuration.maximumConnections;
    options.maximumConnectionsPerUser = configuration.maximumConnectionsPerUser;
    options.requestTimeoutSeconds = configuration.requestTimeoutSeconds;
    options.workTimeoutSeconds = configuration.workTimeoutSeconds;
    options.replyTimeoutSeconds = configuration.replyTimeoutSeconds;
    options.report = [](const std::string& text) { connectionReports().report(text); };
    listener->start(
        [&logger, allowed, groups](const platform::PeerCredentials& peer) {
            if (!platform::runsAllowedExecutable(peer.pid, allowed) ||
                !HelperAuthorisation::isAuthorised(peer.uid, groups))
                return false;
            logger.recordConnection();
            return true;
        },
        [&service](const platform::PeerCredentials& peer, std::vector<std::uint8_t> request) {
            return service.handle(peer, std::move(request), platform::HelperListener::requestAbandoned());
        },
        [allowed, groups](const platform::PeerCredentials& peer) {
            std::string why = !platform::runsAllowedExecutable(peer.pid, allowed) ? "not an allowed executable"
                                                                                   : "user not in an allowed group";
            connectionReports().report("refused a connection from process " + std::to_string(peer.pid) + " (user " +
                   std::to_string(peer.uid) + ", " + (peer.executable.empty() ? "?" : peer.executable.native()) +
                   "): " + why);
        },
        options);

    std::string error;
    if (!platform::SystemNotice::post(protocol::helperDidBecomeActiveNotice, configuration.noticeFolder, &error))
        report("cannot post the active notice: " + error);
    logger.log("Posted didBecomeActive system notice");

    for (;;) {
        int signal = 0;
        if (::sigwait(&termination, &signal) == 0 && signal == SIGTERM)
            handleTermination(configuration.noticeFolder);
    }
}

}  // namespace geminor::helper
