#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "platform/DaemonService.h"

namespace geminor::app {

// "notRegistered", "enabled", "requiresApproval", "notFound", else "unknown".
std::string daemonStatusName(int status);

// Registers the helper's daemon afresh: an enabled one is unregistered first,
// then up to three attempts with growing pauses. Failures are only logged.
// Blocks the calling thread for its pauses: never the main thread.
void registerPrivilegedHelper(platform::DaemonService& service, const std::function<void(double seconds)>& sleep);

// The application's start-up: the helper's registration and status refresh
// on a worker while the event loop runs, then the main window; the window
// does not wait longer than `windowDeadline` for a slow registration (an
// authentication prompt may stay open indefinitely). Main thread only.
class AppStartup : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<platform::DaemonService> daemon;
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
