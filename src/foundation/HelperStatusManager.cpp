/*
 * Keeps the application's picture of the helper daemon current: a refresh reads the daemon's
 * status, pings the helper when it is enabled and wanted, and publishes the outcome on the main
 * thread. Control runs from refreshStatus through testHelperConnection to completeRefresh, with
 * initializeHelper called in between after a successful ping; when there is no ping, refreshStatus
 * publishes by itself. Ping callbacks hold the shared State instead of the manager, so an answer
 * may arrive after the manager is gone. Helper notices and the application's activation lead to
 * further refreshes, while a registration request leaves the published fields alone.
 */
#include "foundation/HelperStatusManager.h"

#include "foundation/HelperAvailability.h"
#include "foundation/HelperDaemon.h"
#include "foundation/LogManager.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLocations.h"
#include "protocol/HelperToolProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace geminor {

namespace {

constexpr const char* kDidBecomeActive = protocol::helperDidBecomeActiveNotice;
constexpr const char* kDidBecomeInactive = protocol::helperDidBecomeInactiveNotice;

// Where ping time-outs fire; shared by every manager, never destroyed.
platform::SerialQueue& timeoutQueue()
{
    static auto* queue = new platform::SerialQueue("app.norvale.geminor.helperstatus.timeout");
    return *queue;
}

}  // namespace

// What the manager shares with other threads. Work posted to the main thread
// holds it weakly and checks `owner`, which the destructor clears there.
struct HelperStatusManager::State {
    HelperStatusManager* owner = nullptr;  // main thread only
    HelperLink link;
    Options options;
    std::atomic<bool> helperInitialized{false};
    std::atomic<bool> alive{true};  // false once the manager is gone: late answers change nothing
    // Why the last check did not try the helper (the status, or
    // notWantedReason), or triedReason when it did: what is told once.
    static constexpr int triedReason = -1;
    static constexpr int notWantedReason = -2;
    // Example: three checks in a row that find requiresApproval store the same value, so only the
    // first is logged. A check that pings the helper stores -1 again, and the next
    // requiresApproval is then logged anew.
    std::atomic<int> untriedReason{triedReason};
};

HelperStatusManager::HelperStatusManager(std::shared_ptr<platform::DaemonService> service, HelperLink link,
                                         Options options)
    : service_(std::move(service)), state_(std::make_shared<State>())
{
    // State is filled in before the observation starts, because a notice may arrive on another
    // thread before this constructor returns.
    state_->owner = this;
    state_->link = std::move(link);
    state_->options = std::move(options);
    if (state_->options.observeNotices) {
        // The observation ends in the destructor before anything else, so its
        // handler never outlives this object.
        noticeObservation_ =
            state_->options.observeNotices([this](const std::string& name) { handleHelperNotice(name); });
    }
}

HelperStatusManager::~HelperStatusManager()
{
    noticeObservation_.reset();  // stops the notices before the rest goes
    // A ping still under way keeps State alive through its callbacks, so a weak pointer alone
    // would not show that the manager is gone. Work on the main thread looks at `owner`;
    // completeRefresh, which may run on another thread, looks at the atomic `alive` first.
    state_->owner = nullptr;
    state_->alive.store(false);
}

std::string HelperStatusManager::statusDescription(int status)
{
    switch (status) {
    case static_cast<int>(Status::notRegistered):
        return "Not Registered";
    case static_cast<int>(Status::enabled):
        return "Enabled";
    case static_cast<int>(Status::requiresApproval):
        return "Requires Approval (Disabled in system settings)";
    case static_cast<int>(Status::notFound):
        return "Not Found (Bundle issue?)";
    default:
        return "Unknown (" + std::to_string(status) + ")";
    }
}

// An enabled and wanted helper goes on to testHelperConnection, which takes over the completion;
// the other cases publish at the end of this method. If the manager is destroyed before the posted
// work runs, the completion is dropped.
void HelperStatusManager::refreshStatus(std::function<void()> completion)
{
    std::weak_ptr<State> weak = state_;
    platform::MainExecutor::shared().post([weak] {
        if (auto state = weak.lock(); state && state->owner)
            state->owner->isRefreshing.set(true);
    });
    checkFullDiskAccess();

    // This value travels with the ping, so the status published at the end is the one the decision
    // to ping was based on, not a later reading.
    Status current = service_->status();
    LogManager::debug("DaemonService Status = " + statusDescription(current));

    // What is not tried is told when it turns so, not at every check.
    if (current == Status::enabled) {
        if (!state_->options.helperWanted || state_->options.helperWanted()) {
            state_->untriedReason.store(State::triedReason);
            testHelperConnection(current, std::move(completion));
            return;
        }
        // Switched off in Settings: nothing calls the helper, so nothing
        // here may start it or report it unreachable.
        if (state_->untriedReason.exchange(State::notWantedReason) != State::notWantedReason)
            LogManager::debug("Helper not in use (switched off in Settings). Not connecting to the helper's socket.");
    } else if (state_->untriedReason.exchange(static_cast<int>(current)) != static_cast<int>(current)) {
        LogManager::info("Service not enabled (Status: " + std::to_string(static_cast<int>(current)) +
                         "). Not connecting to the helper's socket.");
    }
    // Drops at once on the calling thread, ahead of the observable fields, so code that reads the
    // flag need not wait for the main thread to stop counting on the helper.
    isHelperAvailable.store(false);
    platform::MainExecutor::shared().post([weak, current, completion = std::move(completion)] {
        auto state = weak.lock();
        if (!state || !state->owner)
            return;
        // isAuthorised keeps its last value here: without a ping, nothing new is known about
        // whether the helper serves this user.
        state->owner->status.set(current);
        state->owner->isCommunicating.set(false);
        state->owner->isRefreshing.set(false);
        if (completion)
            completion();
    });
}

// Full Disk Access has no counterpart here: every refresh finds it granted,
// and nothing is logged about a check that does not happen.
void HelperStatusManager::checkFullDiskAccess()
{
    std::weak_ptr<State> weak = state_;
    platform::MainExecutor::shared().post([weak] {
        auto state = weak.lock();
        if (!state || !state->owner)
            return;
        state->owner->hasFullDiskAccess.set(true);
    });
}

// The reply, the missing connection and the timer may come on different threads, so each calls
// `claim` first and gives up when it returns false. With the default time-out of 2.0 s, a reply
// after 0.3 s claims the ping and cancels the timer. A reply after 2.4 s finds it claimed: the
// refresh has already ended as failed, and the home folder is not sent.
void HelperStatusManager::testHelperConnection(Status finalStatus, std::function<void()> completion)
{
    // Exactly one of reply, no connection and time-out finishes the refresh.
    struct Ping {
        std::mutex mutex;
        bool answered = false;
        std::shared_ptr<platform::WorkItem> timer;
    };
    auto ping = std::make_shared<Ping>();
    // The callbacks capture this pointer and not `this`, since they may run after the manager is
    // destroyed.
    auto state = state_;
    // One completion serves all three callbacks; only the one that wins the claim passes it on.
    auto shared = std::make_shared<std::function<void()>>(std::move(completion));
    auto claim = [ping] {
        std::lock_guard lock(ping->mutex);
        if (ping->answered)
            return false;
        ping->answered = true;
        // Dropping the timer also breaks the cycle ping -> timer -> handler -> ping.
        if (auto timer = std::exchange(ping->timer, nullptr))
            timer->cancel();
        return true;
    };

    double timeout = state->options.pingTimeout;
    {
        // The timer is in place before the ping can be answered.
        std::lock_guard lock(ping->mutex);
        // Should the timer fire before this assignment is done, its claim waits for the lock.
        // Without the lock it would find no timer to drop, and the assignment would then close the
        // cycle for good.
        ping->timer = timeoutQueue().asyncAfter(timeout, [claim, state, finalStatus, shared, timeout] {
            if (!claim())
                return;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", timeout);
            LogManager::error(std::string("XPC Communication TIMEOUT after ") + seconds + "s");
            // No value for `authorised`: silence does not tell whether the helper would serve this
            // user, so isAuthorised stays as it was.
            completeRefresh(state, finalStatus, false, *shared);
        });
    }
    state->link.ping(
        [claim, state, finalStatus, shared](bool success, const std::string& message) {
            if (!claim())
                return;
            LogManager::debug(std::string("Received ping response: success=") + (success ? "true" : "false") +
                              ", message=" + message);
            // Comes before completeRefresh, so the home has been handed to the link by the time
            // the success is published.
            if (success)
                initializeHelper(state);
            // Any answer shows that the helper serves this user, so a reply with success=false
            // publishes isCommunicating as false but isAuthorised as true.
            completeRefresh(state, finalStatus, success, *shared, true);
        },
        [claim, state, finalStatus, shared](NoConnection why) {
            if (!claim())
                return;
            if (why == NoConnection::notAuthorised) {
                LogManager::warning(notAuthorisedText);
                // The one outcome that publishes isAuthorised as false.
                completeRefresh(state, finalStatus, false, *shared, false);
                return;
            }
            LogManager::error("Failed to create XPC proxy");
            completeRefresh(state, finalStatus, false, *shared);
        });
}

void HelperStatusManager::completeRefresh(const std::shared_ptr<State>& state, Status finalStatus, bool outcome,
                                          std::function<void()> completion, std::optional<bool> authorised)
{
    // isHelperAvailable does not belong to one manager, so a late answer must stop here, before
    // the store. The `owner` check in the posted work would come too late for that.
    if (!state->alive.load())
        return;
    isHelperAvailable.store(outcome);
    std::weak_ptr<State> weak = state;
    platform::MainExecutor::shared().post([weak, finalStatus, outcome, authorised, completion = std::move(completion)] {
        LogManager::debug(std::string("XPC Communication result: ") + (outcome ? "SUCCESS" : "FAILED"));
        auto current = weak.lock();
        if (!current || !current->owner)
            return;
        current->owner->status.set(finalStatus);
        current->owner->isCommunicating.set(outcome);
        if (authorised)
            current->owner->isAuthorised.set(*authorised);
        // Cleared after the other fields, so whoever reacts to the end of a refresh reads the new
        // values; the completion runs last for the same reason.
        current->owner->isRefreshing.set(false);
        if (completion)
            completion();
    });
}

void HelperStatusManager::initializeHelper(const std::shared_ptr<State>& state)
{
    // Test and set in one step: overlapping refreshes send the home only once.
    if (state->helperInitialized.exchange(true))
        return;
    std::string home = platform::SystemLocations::home().string();
    // The refresh does not wait for this answer, which changes no published field and only reaches
    // the log.
    state->link.initialize(home, [home](bool success, const std::string& message) {
        if (success)
            LogManager::info("Helper initialized with user home: " + home);
        else
            LogManager::warning("Helper initialization failed: " + message);
    });
}

std::optional<std::string> HelperStatusManager::requestRegistration()
{
    LogManager::info("Requesting helper registration/approval...");
    // Asks the service directly, because the published status is only as recent as the last
    // refresh and belongs to the main thread.
    const auto current = service_->status();
    if (current == Status::enabled) {
        LogManager::info("Helper already enabled: nothing to register.");
        return std::nullopt;
    }
    if (current == Status::notFound) {
        LogManager::error("Registration failed: the helper is not installed (the administrator installs it with "
                          "Geminor's package or cmake --install).");
        return notInstalledText;
    }
    platform::DaemonResult result = service_->registerService();
    // Runs for success and failure alike, ahead of the returns below, so no result of the attempt
    // goes by unseen.
    if (state_->options.defaults)
        rememberHelperRegistration(*state_->options.defaults, result);
    if (result.succeeded) {
        LogManager::info("Register call sent successfully.");
        return std::nullopt;
    }
    LogManager::error("Registration failed: " + result.errorDescription);
    if (result.declined)
        return "The request for administrator rights was dismissed, so the helper stays off. Click 'Enable Helper' "
               "to be asked again.";
    // The reason is continued with its own full stop, so trailing ones are cut: "Access denied. "
    // becomes "Access denied" and reads "Enabling the helper failed: Access denied. Click ...".
    // The empty() test must come first, as back() needs at least one character.
    std::string why = result.errorDescription;
    while (!why.empty() && (why.back() == '.' || why.back() == ' '))
        why.pop_back();
    return "Enabling the helper failed: " + why +
           ". Click 'Enable Helper' to try again once that is solved (a password prompt needs the desktop's "
           "authentication agent), or ask an administrator to enable the helper.";
}

// On the notice's own thread this only copies the state pointer and the name; the flag and the
// refresh are left to the main thread.
void HelperStatusManager::handleHelperNotice(const std::string& name)
{
    std::weak_ptr<State> weak = state_;
    platform::MainExecutor::shared().post([weak, name] {
        auto state = weak.lock();
        if (!state || !state->owner)
            return;
        if (name == kDidBecomeActive) {
            // The flag is cleared before the refresh below starts, so that a successful ping sends
            // the home again. In the opposite order the ping could still find it set and skip the
            // sending.
            LogManager::debug("Received helper didBecomeActive system notice");
            // A new helper process knows no home yet.
            state->helperInitialized.store(false);
        } else if (name == kDidBecomeInactive) {
            LogManager::debug("Received helper didBecomeInactive system notice");
        } else {
            return;
        }
        // Both notices end here, since a helper that went inactive also changes what a check would
        // find; other names have returned above.
        state->owner->refreshStatus();
    });
}

void HelperStatusManager::handleApplicationActivation(const std::optional<std::string>& bundleIdentifier)
{
    // The own identifier always holds a value once wrapped, so a missing one never matches and
    // starts no refresh.
    if (bundleIdentifier != std::optional<std::string>(state_->options.bundleIdentifier))
        return;
    refreshStatus();
}

}  // namespace geminor
