#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/FileDescriptor.h"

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

    // What a start found of the user's one instance. The claim (a lock next
    // to the socket) is held for as long as this value lives.
    class InstanceClaim {
    public:
        enum class Outcome {
            claimed,      // this start is the instance: it listens for later starts
            handedOver,   // a running instance took the request to show its window
            unanswered,   // a running instance is alive but did not answer in time
            unavailable,  // no folder of the user's own for the socket: runs without one
        };
        explicit InstanceClaim(Outcome outcome, QString socketPath = {},
                               platform::FileDescriptor lock = platform::FileDescriptor(), std::string lockFile = {},
                               std::string ownFolder = {})
            : outcome_(outcome), socketPath_(std::move(socketPath)), lock_(std::move(lock)),
              removal_(std::move(lockFile), std::move(ownFolder))
        {
        }
        Outcome outcome() const { return outcome_; }
        // This start is a second one and ends.
        bool anotherInstanceRuns() const { return outcome_ == Outcome::handedOver || outcome_ == Outcome::unanswered; }
        // Where the instance listens; empty unless claimed.
        const QString& socketPath() const { return socketPath_; }

    private:
        // When the claim ends, while it still holds the lock: its lock file
        // goes, and the folder the program keeps for it in the temporary
        // folder when that is then empty.
        struct Removal {
            std::string lockFile;
            std::string ownFolder;
            Removal(std::string file, std::string folder) : lockFile(std::move(file)), ownFolder(std::move(folder)) {}
            Removal(Removal&& other) noexcept
                : lockFile(std::exchange(other.lockFile, {})), ownFolder(std::exchange(other.ownFolder, {}))
            {
            }
            Removal& operator=(Removal&&) = delete;
            ~Removal();
        };

        Outcome outcome_;
        QString socketPath_;
        platform::FileDescriptor lock_;
        Removal removal_;  // after the lock: done before the lock is let go
    };

    // The per-user path of the instance's socket, in a folder that only this
    // user can write to (the runtime folder, else one of its own in the
    // temporary folder); empty when there is none such.
    static QString instanceSocketPath();
    // Claims the user's one instance, or asks the instance that holds the
    // claim to show its window, waiting up to `answerTimeoutMs` for its
    // answer. An instance that accepts the connection is alive, however slow
    // to answer: its socket is never taken over. Only a socket that nobody
    // listens on any more is removed, and only by the start that holds the claim.
    static InstanceClaim claimInstance(const QString& socketPath, int answerTimeoutMs = 5000);
    // Listens for later starts at the claimed socket; false (and a warning)
    // when there is no claim or the socket cannot be made.
    bool listenForOtherStarts(const InstanceClaim& claim);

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
