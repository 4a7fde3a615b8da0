/*
 * Brings the program up without letting a slow helper registration hold back the main window.
 * start() runs the registration, the status refresh and a short pause on a detached worker, which
 * then queues the finish to the main thread, while a timer there sets the latest moment for the
 * window. Both routes end in showWindow(), which lets only the first through.
 */
#include "app/AppStartup.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <thread>

#include "app/MenuActionBridge.h"
#include "foundation/HelperDaemon.h"
#include "foundation/LogManager.h"

namespace geminor::app {

namespace {

constexpr double pauseAfterRefresh = 0.2;

// Logs the number beside the name, so a status without a name can still be told apart: 2 gives "2
// (requiresApproval)", 7 gives "7 (unknown)".
std::string describe(platform::DaemonStatus status)
{
    const int value = static_cast<int>(status);
    return std::to_string(value) + " (" + daemonStatusName(value) + ")";
}

}  // namespace

std::string daemonStatusName(int status)
{
    switch (status) {
    case 0:
        return "notRegistered";
    case 1:
        return "enabled";
    case 2:
        return "requiresApproval";
    case 3:
        return "notFound";
    default:
        return "unknown";
    }
}

// Only notRegistered leaves the switch and goes on to the registration; the other statuses return
// from it. Without `defaults` no earlier refusal is known, so the request is made.
void registerPrivilegedHelper(platform::DaemonService& service, platform::UserDefaults* defaults)
{
    const auto initial = service.status();
    LogManager::info("Helper initial status: " + describe(initial));
    switch (initial) {
    case platform::DaemonStatus::notRegistered:
        break;
    case platform::DaemonStatus::enabled:
        LogManager::info("Helper enabled: nothing to register.");
        return;
    case platform::DaemonStatus::notFound:
        // The administrator installs it (a package, cmake --install); a build
        // run from its tree has none.
        LogManager::info("Helper not installed: nothing to register.");
        return;
    case platform::DaemonStatus::requiresApproval:
        LogManager::info("Helper disabled by the administrator: not registering it.");
        return;
    default:
        return;
    }
    if (defaults && helperRegistrationDeclined(*defaults)) {
        LogManager::info("Helper registration was declined earlier: not asking again (Settings \u25b8 Advanced can "
                         "enable the helper).");
        return;
    }
    const auto result = service.registerService();
    // Passed on before success is tested, so a failure is handed over too.
    if (defaults)
        rememberHelperRegistration(*defaults, result);
    if (result.succeeded) {
        // Read again, since `initial` dates from before the registration.
        LogManager::info("Helper register() succeeded \u2014 new status: " + describe(service.status()));
        return;
    }
    LogManager::error("Helper registration failed: " + result.errorDescription +
                      " \u2014 helper will not be available this session");
}

AppStartup::AppStartup(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {}

void AppStartup::start()
{
    MenuActionBridge::shared();
    // The worker may outlive this object, so it gets copies and a guarded pointer. `defaults` is a
    // plain pointer and must stay valid until the worker is done with it.
    QPointer<AppStartup> self(this);
    auto daemon = services_.daemon;
    auto* defaults = services_.defaults;
    auto sleep = services_.sleep;
    auto refresh = services_.refreshStatus;
    auto wanted = services_.helperWanted;
    std::thread([self, daemon, defaults, sleep, refresh, wanted] {
        if (daemon && wanted && !wanted())
            LogManager::info("Helper not in use (switched off in Settings): not registering it.");
        else if (daemon)
            registerPrivilegedHelper(*daemon, defaults);
        // Runs after the registration, to see its outcome, and also when nothing was registered.
        if (refresh)
            refresh();
        // Called unchecked, so `sleep` must be set.
        sleep(pauseAfterRefresh);
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                // Tested on the main thread, where this object lives, so it cannot vanish between
                // the test and its use.
                if (!self)
                    return;
                // Emitted even when the deadline has already shown the window.
                emit self->registrationFinished();
                self->showWindow();
            },
            Qt::QueuedConnection);
    }).detach();
    // The default 3.0 becomes 3000 ms. If registration takes ten seconds, the window appears after
    // three and the worker's later call does nothing.
    QTimer::singleShot(static_cast<int>(services_.windowDeadline * 1000), this, &AppStartup::showWindow);
}

void AppStartup::showWindow()
{
    if (shown_)
        return;
    // Set before the callback, so a call arriving while that runs returns at once.
    shown_ = true;
    LogManager::info("Starting in window mode");
    if (services_.showMainWindow)
        services_.showMainWindow();
}

}  // namespace geminor::app
