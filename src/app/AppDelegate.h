#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QLocalServer;
class QSystemTrayIcon;

namespace geminor::app {

// The application's answers to the desktop: one instance per user (a second
// start shows the first one's window and exits), the tray icon, and what
// each activation does. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::function<void()> showMainWindow;
        std::function<void()> quit;
        // Runs on a worker, once per activation.
        std::function<void()> refreshHelperStatus;
        // Clears the launcher badge.
        std::function<void()> clearBadge;
    };

    explicit AppDelegate(Services services, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The per-user name of the instance's socket.
    static QString instanceSocketPath();
    // True when a running instance took the request to show its window.
    static bool askRunningInstanceToShow(const QString& socketPath, int timeoutMs = 1000);
    // Listens for later starts; false when the socket cannot be made.
    bool listenForOtherStarts(const QString& socketPath);

    // The tray icon, when the desktop has a tray.
    void installTray();
    void applicationActivated();

private:
    Services services_;
    QLocalServer* server_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    std::shared_ptr<std::atomic<bool>> refreshing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace geminor::app
