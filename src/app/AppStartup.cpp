#include "app/AppStartup.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <thread>

#include "app/MenuActionBridge.h"
#include "foundation/LogManager.h"

namespace geminor::app {

namespace {

constexpr double pauseAfterUnregister = 0.5;
constexpr double pausePerFailedAttempt = 0.5;
constexpr double pauseAfterRefresh = 0.2;
constexpr int registrationAttempts = 3;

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

void registerPrivilegedHelper(platform::DaemonService& service, const std::function<void(double)>& sleep)
{
    const auto initial = service.status();
    LogManager::info("Helper initial status: " + describe(initial));
    if (initial == platform::DaemonStatus::enabled) {
        LogManager::info("Helper enabled, forcing restart for updates.");
        auto result = service.unregisterService();
        if (!result.succeeded)
            LogManager::error("Helper unregister failed: " + result.errorDescription);
        sleep(pauseAfterUnregister);
    }
    for (int attempt = 1; attempt <= registrationAttempts; ++attempt) {
        auto result = service.registerService();
        if (result.succeeded) {
            LogManager::info("Helper register() succeeded on attempt " + std::to_string(attempt) +
                             " \u2014 new status: " + describe(service.status()));
            return;
        }
        LogManager::error("Helper register attempt " + std::to_string(attempt) + " failed: " + result.errorDescription);
        if (attempt < registrationAttempts)
            sleep(pausePerFailedAttempt * attempt);
    }
    LogManager::error("Helper registration failed after 3 attempts \u2014 helper will not be available this session");
}

AppStartup::AppStartup(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {}

void AppStartup::start()
{
    MenuActionBridge::shared();
    QPointer<AppStartup> self(this);
    auto daemon = services_.daemon;
    auto sleep = services_.sleep;
    auto refresh = services_.refreshStatus;
    std::thread([self, daemon, sleep, refresh] {
        if (daemon)
            registerPrivilegedHelper(*daemon, sleep);
        if (refresh)
            refresh();
        sleep(pauseAfterRefresh);
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (!self)
                    return;
                emit self->registrationFinished();
                self->showWindow();
            },
            Qt::QueuedConnection);
    }).detach();
    QTimer::singleShot(static_cast<int>(services_.windowDeadline * 1000), this, &AppStartup::showWindow);
}

void AppStartup::showWindow()
{
    if (shown_)
        return;
    shown_ = true;
    LogManager::info("Starting in window mode");
    if (services_.showMainWindow)
        services_.showMainWindow();
}

}  // namespace geminor::app
