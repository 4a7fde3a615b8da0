#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "platform/DaemonService.h"

namespace geminor::platform {
class UserDefaults;
}

namespace geminor::app {

// "notRegistered", "enabled", "requiresApproval", "notFound", else "unknown".
std::string daemonStatusName(int status);

// The start's one attempt to register the helper's daemon: only when the
// helper is installed and not registered, and the user has not declined an
// earlier request (remembered in `defaults` when given). An enabled helper is
// left as it is: no administrator rights are asked for. Failures are only
// logged. May wait on an authentication prompt: never on the main thread.
void registerPrivilegedHelper(platform::DaemonService& service, platform::UserDefaults* defaults);

// The application's start-up: the helper's registration and status refresh
// on a worker while the event loop runs, then the main window; the window
// does not wait longer than `windowDeadline` for a slow registration (an
// authentication prompt may stay open indefinitely). Main thread only.
class AppStartup : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<platform::DaemonService> daemon;
        // Whether the user wants the helper used (Settings' switch): while
        // not, the start registers nothing. None: wanted.
        std::function<bool()> helperWanted = {};
        // Where a declined registration is remembered; none: nowhere.
        platform::UserDefaults* defaults = nullptr;
        std::function<void(double seconds)> sleep;
        // The helper status refresh; runs on the worker.
        std::function<void()> refreshStatus;
        std::function<void()> showMainWindow;
        double windowDeadline = 3.0;
    };

    explicit AppStartup(Services services, QObject* parent = nullptr);

    void start();
    bool windowShown() const { return shown_; }

signals:
    void registrationFinished();

private:
    void showWindow();

    Services services_;
    bool shown_ = false;
};

}  // namespace geminor::app
