#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DaemonService.h"
#include "platform/Published.h"

namespace geminor::platform {
class UserDefaults;
}

namespace geminor {

// The application's view of its privileged helper: is its daemon registered
// and enabled, does it answer, is a refresh running. Pings the helper while
// the user wants it used, and sends it the user's home folder. It is the only
// writer that sets isHelperAvailable to true. A refresh never registers the
// daemon: that asks for administrator rights, which only the start (once,
// AppStartup) and the user's own request (requestRegistration) may do.
//
// Lives on the main thread: construction, refreshes, the registration request
// and destruction happen there, and the observable fields change only there
// (changes from other threads are posted through MainExecutor). Full Disk
// Access has no counterpart on Linux: it counts as granted.
class HelperStatusManager {
public:
    using Status = platform::DaemonStatus;
    using Reply = std::function<void(bool success, const std::string& message)>;
    enum class NoConnection {
        unreachable,    // nothing answered, or the connection broke
        notAuthorised,  // the helper serves only administrators, and this user is none
    };

    // How the manager talks to the helper. Each request goes out on a
    // connection of its own and must not block the caller; its callbacks run
    // on any thread, at most one of them once.
    struct HelperLink {
        // The ping: `reply` when the helper answers; `noConnection` when no
        // connection could be made, or when the helper refused this user.
        // Neither, if the helper stays silent.
        std::function<void(Reply reply, std::function<void(NoConnection why)> noConnection)> ping;
        // The user's home folder: `reply` when the helper answers; nothing when
        // no connection could be made.
        std::function<void(const std::string& home, Reply reply)> initialize;
    };

    struct Options {
        double pingTimeout = 2.0;
        // Starts the observation of the helper's notices and returns what keeps
        // it alive; the handler may run on any thread. None: no observation.
        std::function<std::shared_ptr<void>(std::function<void(const std::string& name)>)> observeNotices;
        // This application's identifier, for activation notices.
        std::string bundleIdentifier = "app.norvale.geminor";
        // Whether the user wants the helper used (the preference
        // usePrivilegedHelper): while not, a refresh reads the daemon's status
        // but never calls the helper. None: always wanted.
        std::function<bool()> helperWanted;
        // Where a declined registration is remembered; none: nowhere.
        platform::UserDefaults* defaults = nullptr;
    };

    // The one instance, made on first use (on the main thread) with the
    // helper daemon of this installation, and never destroyed.
    static HelperStatusManager& shared();

    // The link over XPCService, and the observation of the helper's notices
    // posted in `folder`, as the shared instance uses them.
    static HelperLink defaultLink();
    static std::function<std::shared_ptr<void>(std::function<void(const std::string&)>)>
    observeHelperNotices(std::filesystem::path folder);

    HelperStatusManager(std::shared_ptr<platform::DaemonService> service, HelperLink link, Options options);
    ~HelperStatusManager();
    HelperStatusManager(const HelperStatusManager&) = delete;
    HelperStatusManager& operator=(const HelperStatusManager&) = delete;

    platform::Published<Status> status{Status::notRegistered};
    platform::Published<bool> isCommunicating{false};  // the outcome of the last ping
    platform::Published<bool> isRefreshing{false};
    platform::Published<bool> hasFullDiskAccess{false};
    // False after the helper refused this user: the helper is then as good as
    // absent, and the status says why. True again once a ping is answered.
    platform::Published<bool> isAuthorised{true};

    // The line the helper's status shows when it refused this user.
    static constexpr const char* notAuthorisedText =
        "The helper serves only administrators (members of the groups its configuration names); this user is not one "
        "of them, so Geminor works with this user's own rights.";

    // The daemon is enabled and the helper answered the last ping.
    bool isHelperReady() const { return status.value() == Status::enabled && isCommunicating.value(); }

    // Re-reads the daemon's status and, when it is enabled and the helper is
    // wanted, pings the helper. Returns once the ping is under way;
    // `completion` runs on the main thread after the new state has been
    // published.
    void refreshStatus(std::function<void()> completion = {});

    // What the window tells a user whose helper is not installed.
    static constexpr const char* notInstalledText =
        "The helper is not installed. An administrator installs it with Geminor's package, or as root with "
        "\"cmake --install\" from a build of Geminor; until then Geminor works with this user's own rights.";

    // The settings window's "Enable Helper": one registration attempt, also
    // after the user declined one before; none for a helper that is enabled
    // or not installed. The state changes at the next refresh. Returns what
    // the user is told when the helper is still not enabled (not installed,
    // the request dismissed, the registration failed and why), and what they
    // can do; none when it is enabled or the registration went through. May
    // wait on an authentication prompt: never on the main thread.
    std::optional<std::string> requestRegistration();

    // A notice from the helper ("…didBecomeActive", "…didBecomeInactive"),
    // from any thread: refreshes on the main thread. A helper that has just
    // become active is a new process, so it gets the home folder again.
    void handleHelperNotice(const std::string& name);

    // An application became active (main thread): refreshes when it is this
    // one. A missing identifier matches only a missing own identifier.
    void handleApplicationActivation(const std::optional<std::string>& bundleIdentifier);

    // The status as the log writes it, e.g. "Enabled", "Unknown (7)".
    static std::string statusDescription(int status);
    static std::string statusDescription(Status status) { return statusDescription(static_cast<int>(status)); }

private:
    struct State;

    void checkFullDiskAccess();
    void testHelperConnection(Status finalStatus, std::function<void()> completion);
    static void completeRefresh(const std::shared_ptr<State>& state, Status finalStatus, bool outcome,
                                std::function<void()> completion, std::optional<bool> authorised = std::nullopt);
    static void initializeHelper(const std::shared_ptr<State>& state);

    std::shared_ptr<platform::DaemonService> service_;
    std::shared_ptr<State> state_;
    std::shared_ptr<void> noticeObservation_;
};

}  // namespace geminor
